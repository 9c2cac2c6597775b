// An imported folder searched through the real search process: by file
// name, by recognised text (a rendered text picture and the real text
// models) and by colour.
#include "modules/search_module/search/search_hit.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/search_module/search/search_protocol.h"
#include "scanner_test_support.h"

#include <QCborArray>
#include <QFont>
#include <QPainter>

#include <map>

using namespace scan_e2e;

namespace {

// Owns one running search process and its two queues. Each call puts one request and reads replies
// until the final one, so the next call starts on an empty conversation. Calls must not overlap,
// because a reply is matched only by kind and not by request.
class SearchProcess {
public:
    SearchProcess()
    {
        // A failed start is reported through `error`. EXPECT is used because an ASSERT returns
        // from its function, which a constructor does not allow.
        QString error;
        SearchProcessLink link = start_search_process(stop_, &error);
        process_ = link.process;
        EXPECT_TRUE(process_) << error.toStdString();
        in_.sender = link.requests;
        out_.receiver = link.replies;
    }
    ~SearchProcess()
    {
        // The stop event is raised before close(), so it is already set by the time the process is
        // closed. process_ is null when the start failed.
        stop_.set();
        if (process_)
            process_->close();
    }
    // The payload of a picture request's "image" reply; its "error" replies
    // go to `errors`.
    ImageSearchResult pictures(const QStringList& files, QStringList* errors = nullptr)
    {
        // A request is an array of kind and payload. Here the payload is itself an array of paths,
        // while request() sends a plain string.
        QCborArray list;
        for (const QString& f : files)
            list.append(f);
        EXPECT_TRUE(in_.sender->put(QCborValue(QCborArray{search_kind::kImage, list})));
        QElapsedTimer t;
        t.start();
        // The limit of 120 seconds covers the whole exchange, not a single read. A read without an
        // item only goes round the loop and checks the clock again.
        while (t.elapsed() < 120000) {
            const QueueGet got = out_.receiver->get(200);
            if (got.status == QueueStatus::Closed || got.status == QueueStatus::Error) {
                ADD_FAILURE() << "the search process has gone";
                return {};
            }
            if (got.status != QueueStatus::Item)
                continue;
            const QCborArray reply = got.message.body.toArray();
            // An error reply is noted but does not end the loop by itself. Whether reading stops
            // is left to is_final_reply below.
            if (reply.at(0).toString() == search_kind::kError && errors)
                *errors << reply.at(1).toString();
            if (!is_final_reply(reply))
                continue;
            auto result = image_result_from_variant(reply.at(1).toVariant());
            EXPECT_TRUE(result) << "no image reply";
            // A reply that cannot be decoded fails the test and gives an empty result, so the
            // caller's size check also stops it.
            return result.value_or(ImageSearchResult{});
        }
        ADD_FAILURE() << "no reply";
        return {};
    }
    // The hits of the request's reply of its own kind.
    SearchHits request(const QString& kind, const QString& text)
    {
        EXPECT_TRUE(in_.sender->put(QCborValue(QCborArray{kind, text})));
        SearchHits hits;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 120000) {
            const QueueGet got = out_.receiver->get(200);
            if (got.status == QueueStatus::Closed || got.status == QueueStatus::Error) {
                ADD_FAILURE() << "the search process has gone";
                return hits;
            }
            if (got.status != QueueStatus::Item)
                continue;
            const QCborArray reply = got.message.body.toArray();
            // Hits are appended, not assigned, so a request answered in several replies keeps all
            // of them in arrival order. Replies of another kind add nothing but can still be the
            // final one.
            if (reply.at(0).toString() == kind)
                if (auto got_hits = hits_from_cbor(reply.at(1)))
                    hits.append(*got_hits);
            if (is_final_reply(reply))
                return hits;
        }
        ADD_FAILURE() << "no reply";
        return hits;
    }

private:
    // Members are destroyed in reverse order, so the stop event handed to the process outlives the
    // queues and the process handle.
    StopEvent stop_;
    std::shared_ptr<WorkerProcess> process_;
    ProcessQueue in_, out_;
};

QStringList paths(const SearchHits& hits)
{
    QStringList p;
    for (const SearchHit& h : hits)
        p << h.path;
    return p;
}

TEST_F(ScanE2ETest, ImportedFolderIsSearchedByNameTextAndColour)
{
    // A text picture, a red one and two noise pictures.
    QImage text(800, 240, QImage::Format_RGB888);
    // A new QImage holds uninitialised pixels, so the background must be filled before anything is
    // drawn.
    text.fill(Qt::white);
    QPainter p(&text);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(90);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(text.rect(), Qt::AlignCenter, QStringLiteral("HOLIDAY"));
    // The painter has to let go of the image before it is saved.
    p.end();
    const QString text_path = folder_path + QStringLiteral("/notes/sign.png");
    // QImage::save does not create folders, so notes/ must exist first.
    QDir().mkpath(QFileInfo(text_path).path());
    ASSERT_TRUE(text.save(text_path));
    QImage red(200, 150, QImage::Format_RGB888);
    red.fill(QColor(255, 0, 0));
    const QString red_path = folder_path + QStringLiteral("/red_car.png");
    ASSERT_TRUE(red.save(red_path));
    picture(QStringLiteral("other/a.png"), 1);
    picture(QStringLiteral("other/b.png"), 2);

    Json record = import_record();
    // Text and colour are switched on in the import record before the scan, since both searches
    // below depend on what that scan stores.
    record["is_ocr"] = true;
    record["is_color"] = true;
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(record);
    // The search process is started only after the import has ended, so it meets a complete
    // library.
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    SettingChangeValueFactory::create_setting_change_value().set_value("selected_search_folder_list",
                                                                        Json::array({folder_path.toStdString()}));
    SearchProcess search;
    // The whole list is compared, so an extra hit fails as well as a missing one. The colour check
    // below looks at the first hit only, and value(0) gives an empty string when there are none.
    EXPECT_EQ(paths(search.request(search_kind::kFilename, QStringLiteral("red_car"))), QStringList{red_path});
    EXPECT_EQ(paths(search.request(search_kind::kOcr, QStringLiteral("HOLIDAY"))), QStringList{text_path});
    EXPECT_EQ(paths(search.request(search_kind::kColor, QStringLiteral("#ff0000"))).value(0), red_path);
}

} // namespace

namespace {

// The stored pictures that a picture request found, with their best score,
// over every crop (or the whole picture).
std::map<QString, double> found(const ImageSearchResult& result)
{
    // A path seen for the first time starts at 0, so a hit without a score is still recorded, with
    // 0. Scores of 40 and 100 for one path leave 100.
    std::map<QString, double> best;
    auto note = [&](const SearchHits& hits) {
        for (const SearchHit& h : hits)
            best[h.path] = std::max(best[h.path], h.score.value_or(0));
    };
    for (const ImageQueryHits& entry : result) {
        note(entry.hits);
        for (const auto& [crop, hits] : entry.crop_hits)
            note(hits);
    }
    return best;
}

TEST_F(ScanE2ETest, AStoredSubjectIsFoundByThePictureItWasCutFromAndByAnotherHoldingIt)
{
    // The planted subject detector finds the same boxes in every 640 x 480
    // picture: a bag (class 3) at (10, 20)-(301, 400) among others.
    const QString stored = picture(QStringLiteral("bag.png"), 21, 640, 480);
    picture(QStringLiteral("other.png"), 22, 640, 480);
    // Another picture with the same subject on a different background.
    QImage holding = noise(640, 480, 23);
    // The source is read back from the PNG, which is lossless, so the copied pixels equal the ones
    // that were scanned.
    const QImage source(stored);
    QPainter p(&holding);
    // The copied area of 320 x 420 contains the whole box, as 301 < 320 and 400 < 420, and it
    // lands at the same position. The crop of that box is therefore identical in both pictures.
    p.drawImage(QRect(0, 0, 320, 420), source.convertToFormat(QImage::Format_RGB888), QRect(0, 0, 320, 420));
    p.end();
    const QString query = work.file(QStringLiteral("query.png"));
    ASSERT_TRUE(holding.save(query));

    // Scanned with the default subject category, as a new folder is.
    Json record = import_record();
    record["is_mainBody"] = true;
    // The category named here is the same one that main_body_select_value selects for the search
    // below.
    record["mainBody_select"] = Json{{"其他", 1}};
    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    scanner.add_folder_to_library(record);
    ASSERT_EQ(wait_job(ended), std::optional<bool>(true));

    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    settings.set_value("selected_search_folder_list", Json::array({folder_path.toStdString()}));
    settings.set_value("switch_state_no", 1);
    settings.set_value("main_body_select_value", "其他");
    settings.set_value("search_param", Json{{"TOP_K", 50}, {"PERCENT", 99.9}});
    SearchProcess search;
    // Both requests go to the same process. The first file is the stored picture itself, the
    // second shares only the copied area with it.
    for (const QString& file : {stored, query}) {
        SCOPED_TRACE(file.toStdString());
        QStringList errors;
        const ImageSearchResult result = search.pictures({file}, &errors);
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
        ASSERT_EQ(result.size(), 1u);
        // Without this check the first file could pass on its whole-picture match alone.
        EXPECT_TRUE(result[0].cropped);
        const auto hits = found(result);
        ASSERT_TRUE(hits.count(stored)) << "the stored subject is not found";
        // The best score counts, so one matching crop is enough. The tolerance accepts 99.95 to
        // 100.05.
        EXPECT_NEAR(hits.at(stored), 100.0, 0.05);
    }
}

} // namespace
