// The walk and the rescan rule on real folders, links and thumbnails.
#include "modules/folder_scan_time_consuming/scan_walk.h"
#include "../save_data_processs/scan_test_support.h"

#include <QDateTime>

#include <utime.h>

using namespace scan_test;

namespace {

// Each test builds small files, links and thumbnails in a library folder under the base's work
// directory, and job() describes that folder as a scan job. walk() passes the job to
// search_images_in_directory and keeps the progress labels it reports, so tests check both the
// result lists and the reporting. The rescan test also calls evaluate_image_processing directly,
// to see the decision for one file. Outcomes there depend on file times, so files and thumbnails
// must be in place, with their times set, before the walk.
class WalkTest : public WorkDirTest {
protected:
    void SetUp() override { lib = std::make_unique<Library>(work); }

    // The content defaults to one byte that is no picture, which is enough because the walk sorts
    // files by extension. The returned path is what tests compare with the result lists.
    QString file(const QString& relative, const QByteArray& data = "x")
    {
        return work.write(QStringLiteral("lib/") + relative, data);
    }

    // `kind` selects the branch: "in" lists everything, "scan" applies the rescan rule,
    // "exception" takes the files named in the record. The rescan test sets its file times around
    // this folder_time.
    Json job(const char* kind) const
    {
        Json r = Json::object();
        r["folder_id"] = lib->folder_id;
        r["folder_path"] = lib->folder_path.toStdString();
        r["scan_or_in"] = kind;
        r["image_storage_complete"] = 1;
        r["folder_time"] = "2020-01-01 00:00:00";
        return r;
    }

    WalkResult walk(const Json& record, std::optional<StopEvent> stop = std::nullopt,
                    std::function<void()> on_label = {})
    {
        // Labels of an earlier walk in the same test would otherwise count for this one.
        labels.clear();
        return search_images_in_directory(
            record,
            [&](const Json& r) {
                labels << QString::fromStdString(r["label_text"].get<std::string>());
                // The hook runs inside the progress callback, so a test can change the folder
                // while the walk is under way. An empty std::function would throw when called.
                if (on_label)
                    on_label();
                return true;
            },
            stop);
    }

    // The text is read as local time and kept to the whole second, so times one second apart stay
    // distinct. A failed ASSERT here leaves only this helper, and the test goes on.
    static void set_mtime(const QString& path, const char* when)
    {
        const qint64 t = QDateTime::fromString(QString::fromLatin1(when), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                             .toSecsSinceEpoch();
        struct utimbuf times {
            time_t(t), time_t(t)
        };
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }

    // work.write takes a path relative to the work directory, hence the conversion. The
    // thumbnail's time is the present until set_mtime changes it.
    void thumbnail_for(const QString& path) { work.write(QDir(work.path()).relativeFilePath(lib->thumbnail(path)), "j"); }

    QStringList labels;
    std::unique_ptr<Library> lib;
};

TEST_F(WalkTest, ExtensionsDecideWhatCounts)
{
    // Case is ignored and the last suffix alone decides, so archive.tar.gz is judged by "gz". A
    // name with nothing before its dot, or nothing after it, is no media file.
    const std::pair<const char*, FileKind> cases[] = {
        {"IMG_0001.JPG", FileKind::Image}, {"clip.Mp4", FileKind::Video}, {"notes.txt", FileKind::None},
        {"archive.tar.gz", FileKind::None}, {".jpg", FileKind::None},      {"photo.", FileKind::None},
        {"a.jpeg", FileKind::Image},       {"b.webm", FileKind::Video}};
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(file_kind(QString::fromLatin1(name)), kind) << name;
    EXPECT_EQ(walk_progress_label(2000, 150), QStringLiteral("已发现 2000 张文件，跳过 150"));
    EXPECT_EQ(walk_progress_label(1000, 0), QStringLiteral("已发现 1000 张文件"));
}

TEST_F(WalkTest, ImportListsEverythingDepthFirstAndEndsLinkCycles)
{
    const QString a = file(QStringLiteral("a.jpg"));
    const QString v = file(QStringLiteral("sub/clip.mp4"));
    const QString c = file(QStringLiteral("sub/deeper/c.PNG"));
    file(QStringLiteral("sub/notes.txt"));
    // A link back to the root and one to a sibling: each folder is listed once.
    ASSERT_TRUE(QFile::link(lib->folder_path, lib->folder_path + QStringLiteral("/sub/loop")));
    ASSERT_TRUE(QFile::link(lib->folder_path + QStringLiteral("/sub/deeper"), lib->folder_path + QStringLiteral("/again")));
    const WalkResult r = walk(job("in"));
    EXPECT_EQ(r.file_count, 3);
    EXPECT_EQ(r.skip_count, 0);
    // Comparing sets would hide a picture listed twice; the file count of 3 above exposes it. c
    // must also come back under sub/deeper, not under the link "again".
    EXPECT_EQ(QSet<QString>(r.image_paths.begin(), r.image_paths.end()), (QSet<QString>{a, c}));
    EXPECT_EQ(r.video_paths, QStringList{v});
    EXPECT_TRUE(r.del_file.isEmpty());
    // An import creates no thumbnail folder.
    EXPECT_FALSE(QDir(setting_text("thumbnail_folder") + QStringLiteral("/4242")).exists());
}

TEST_F(WalkTest, AFolderThatVanishesIsSkippedAndTheWalkGoesOn)
{
    file(QStringLiteral("gone/x.jpg"));
    file(QStringLiteral("kept/y.jpg"));
    const QString top = file(QStringLiteral("kept/top.jpg"));
    bool removed = false;
    int seen = 0;
    // The root holds the two folders only: after its second entry both wait
    // on the stack; one of them vanishes.
    const WalkResult r = walk(job("in"), std::nullopt, [&] {
        // Equality makes the removal happen once, so later labels cannot overwrite `removed`. With
        // fewer than two labels it stays false and the assertion after the walk fails.
        if (++seen == 2)
            removed = QDir(lib->folder_path + QStringLiteral("/gone")).removeRecursively();
    });
    ASSERT_TRUE(removed);
    EXPECT_TRUE(r.file_paths.contains(top));
    EXPECT_TRUE(r.file_paths.contains(lib->folder_path + QStringLiteral("/kept/y.jpg")));
    EXPECT_EQ(r.file_count, 2);
    bool logged = false;
    for (const QString& l : work.log_lines())
        logged |= l.contains(QStringLiteral("Error scanning folder_path: ")) && l.contains(QStringLiteral("gone"));
    EXPECT_TRUE(logged);
}

TEST_F(WalkTest, RescanRuleByThumbnailCompletionAndTimes)
{
    const QString fresh = file(QStringLiteral("fresh.jpg"));
    const QString old = file(QStringLiteral("old.jpg"));
    const QString same = file(QStringLiteral("same.jpg"));
    const QString later = file(QStringLiteral("later.jpg"));
    set_mtime(fresh, "2019-01-01 00:00:00");
    set_mtime(old, "2019-01-01 00:00:00");
    set_mtime(same, "2020-01-01 00:00:00");
    set_mtime(later, "2020-01-01 00:00:01");
    for (const QString& p : {old, same, later}) {
        thumbnail_for(p);
        // Writing a thumbnail gives it the present time, so its date is set back afterwards. This
        // makes `same` and `later` newer than their thumbnails, and `old` older.
        set_mtime(lib->thumbnail(p), "2019-06-01 00:00:00");
    }
    // Newer than the folder time but not changed since it was indexed.
    const QString indexed_later = file(QStringLiteral("indexed_later.jpg"));
    set_mtime(indexed_later, "2020-06-01 00:00:00");
    thumbnail_for(indexed_later);
    const WalkResult r = walk(job("scan"));
    EXPECT_EQ(r.file_count, 5);
    // Skipped files count among the 5 found. `old` precedes the folder time, `same` equals it and
    // so is not newer, and `indexed_later` is older than its thumbnail. `fresh` is analysed
    // despite its 2019 date because it has no thumbnail.
    EXPECT_EQ(r.skip_count, 3);
    EXPECT_EQ(QSet<QString>(r.file_paths.begin(), r.file_paths.end()), (QSet<QString>{fresh, later}));
    // `later` is one second past the folder time and newer than its thumbnail, so it is analysed
    // again and listed here. `fresh` is analysed too but has no thumbnail, so it is not.
    EXPECT_EQ(r.del_file, QStringList{later});

    struct Case {
        const char* name;
        Json complete, folder_time;
        int status;
        bool skip, del;
    } cases[] = {
        // Changed since its thumbnail was written: analysed again even
        // though the import was cut short (it was skipped for good).
        {"import never completed", 0, "2020-01-01 00:00:00", 0, false, true},
        {"empty folder time", 1, "", 0, true, false},
        {"no folder time", 1, nullptr, 1, false, false},
        {"broken folder time", 1, "yesterday", 1, false, false},
    };
    for (const Case& c : cases) {
        Json rec = job("scan");
        rec["image_storage_complete"] = c.complete;
        // A null in the table means the key is absent, not present with a null value. Each case
        // starts from a new record, so the erased key does not carry over.
        if (c.folder_time.is_null())
            rec.erase("folder_time");
        else
            rec["folder_time"] = c.folder_time;
        const ScanDecision d = evaluate_image_processing(later, rec);
        EXPECT_EQ(d.status_code, c.status) << c.name;
        EXPECT_EQ(d.skip, c.skip) << c.name;
        EXPECT_EQ(d.del_sql, c.del) << c.name;
    }
    // Not changed since it was indexed: skipped while the import is not
    // complete, as the files a cut-short import stored are.
    Json unfinished = job("scan");
    unfinished["image_storage_complete"] = 0;
    // The first case above has the same incomplete import but the opposite result: `later` is
    // newer than its thumbnail, while this file, dated June 2020, is older than the one just
    // written.
    const ScanDecision kept = evaluate_image_processing(indexed_later, unfinished);
    EXPECT_EQ(kept.status_code, 0);
    EXPECT_TRUE(kept.skip);
    EXPECT_FALSE(kept.del_sql);
    // A file deleted after the listing, with a thumbnail, fails.
    QFile::remove(later);
    // This comes last because the cases above need the file and its time.
    EXPECT_EQ(evaluate_image_processing(later, job("scan")).status_code, 1);
}

TEST_F(WalkTest, StopAndRetryBranch)
{
    file(QStringLiteral("a.jpg"));
    StopEvent stop;
    stop.set();
    // The folder holds a picture, so a count of 0 comes from the stop and not from an empty
    // folder. No label is reported either.
    const WalkResult stopped = walk(job("in"), stop);
    EXPECT_EQ(stopped.file_count, 0);
    EXPECT_TRUE(labels.isEmpty());

    Json retry = job("exception");
    retry["exception_image_list"] = Json{"/x/a.jpg", "/x/b.MP4", "/x/c.txt"};
    retry["folder_path"] = "/not/in/library";
    const WalkResult r = walk(retry);
    // The listed paths are taken as given, though none was created. c.txt stays in file_paths but
    // is in neither the image nor the video list, so those two need not add up to the total.
    EXPECT_EQ(r.file_paths.size(), 3);
    EXPECT_EQ(r.image_paths, QStringList{QStringLiteral("/x/a.jpg")});
    EXPECT_EQ(r.video_paths, QStringList{QStringLiteral("/x/b.MP4")});
    EXPECT_EQ(r.file_count, 3);
    EXPECT_EQ(r.skip_count, 3);
    // A retry without files does nothing (no full walk).
    retry["exception_image_list"] = Json::array();
    EXPECT_TRUE(walk(retry).file_paths.isEmpty());
}

} // namespace
