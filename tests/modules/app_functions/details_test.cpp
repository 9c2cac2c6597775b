// The details panels: a clicked picture (read off the GUI thread), its
// buttons and the export that never replaces a file, and a clicked folder
// with its counts and buttons.
#include "controller_test_support.h"

#include "modules/app_functions/file_export.h"
#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/settings/setting_change_value.h"
#include "swapped_name.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QPushButton>
#include <QThreadPool>

using namespace controller_test;
using View = AppFunctions::DetailsView;

namespace {

// The panel's content from the top: "left|right" for a row, "[text]" for a
// button, "-" for the spacer.
QStringList panel_lines(const CustomFrame& panel)
{
    QStringList lines;
    for (int i = 0; i < panel.layout->count(); ++i) {
        QLayoutItem* item = panel.layout->itemAt(i);
        // Spacers are handled first because such an item has no widget, and the code below uses
        // the widget without a null check.
        if (item->spacerItem()) {
            lines << QStringLiteral("-");
            continue;
        }
        QWidget* w = item->widget();
        // A button placed straight in the layout is told apart here. Further down it would be read
        // as a row, and its own text would be lost.
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            lines << QLatin1Char('[') + button->text() + QLatin1Char(']');
            continue;
        }
        QStringList parts;
        // Looking at direct children alone keeps widgets nested deeper out of the row. Labels give
        // their plain text and buttons inside a row give "<text>", so a row with a view button
        // reads "文本信息：|<查看>". Other kinds of child add nothing.
        for (QWidget* child : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (auto* label = qobject_cast<QLabel*>(child))
                parts << label->text();
            else if (auto* b = qobject_cast<QPushButton*>(child))
                parts << QLatin1Char('<') + b->text() + QLatin1Char('>');
        }
        lines << parts.join(QLatin1Char('|'));
    }
    return lines;
}

QPushButton* panel_button(const CustomFrame& panel, const QString& text)
{
    // The search goes through every level, so buttons inside rows are found as well as those
    // standing alone. The first match wins, and callers click the result directly, so a missing
    // button stops the test with a null pointer.
    for (QPushButton* b : panel.frame->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

class DetailsTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // The base class builds the window that the lines below fill in, so it has to run first.
        ControllerTest::SetUp();
        SettingChangeValueFactory::create_setting_change_value().set_value(
            "thumbnail_folder", work.file(QStringLiteral("thumbs")).toStdString());
        const QString index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        // The index folder is created and stored before the KnowledgeBaseManager is constructed.
        // Both it and the thumbnail folder lie in the test's work folder.
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        window->sql = std::make_unique<KnowledgeBaseManager>();
        // The first frame belongs to the library's pane and the second to the results' pane.
        // clicked() relies on this pairing when it picks the panel to read.
        window->custom_frame = std::make_unique<CustomFrame>(ui().gallery_image_label);
        window->custom_frame_2 = std::make_unique<CustomFrame>(ui().gallery_image_label_2);
        folder = work.file(QStringLiteral("图库"));
        QDir().mkpath(folder);
    }

    // Writes a 120 by 80 picture in one colour into the test's folder and returns its full path.
    // The width comes back in the resolution row that the first test checks.
    QString picture(const QString& name, QColor colour = Qt::darkGreen)
    {
        QImage img(120, 80, QImage::Format_RGB888);
        img.fill(colour);
        const QString path = folder + QLatin1Char('/') + name;
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a QString cannot do.
        EXPECT_TRUE(img.save(path, "JPG"));
        return path;
    }

    // A thumbnail with its record, as the save process writes it.
    void index(const QString& file, const Json& extra = Json::object())
    {
        // A minimal record without recognised text. Keys given in extra are added or replace those
        // here, which is how a test supplies text and a palette.
        Json data = {{"file_info", nullptr}, {"coord", "[]"}, {"file_path", file.toStdString()}};
        data.update(extra);
        QImage img(file);
        // Folder id 4 and the folder's path must be the same as in click(), since the thumbnail's
        // path is made from them. With another id the picture would not be found as indexed.
        ASSERT_TRUE(save_jpeg_with_exif(img, get_thumbnail_path(4, folder, file), make_exif_dict(img, data)));
    }

    QVariantMap click(const QString& file) const
    {
        // The three values a click carries. A test can take one out to make a record that cannot
        // be read.
        return {{QStringLiteral("imagePath"), file}, {QStringLiteral("folder_path"), folder},
                {QStringLiteral("folder_id"), 4}};
    }

    // Clicks and waits until the pane has been filled (or cleared).
    QStringList clicked(View view, const QVariantMap& record)
    {
        CustomFrame& panel = view == View::Library ? *window->custom_frame : *window->custom_frame_2;
        // The click counter for the library is at index 1 and the one for the results at index 0.
        // It must have grown by exactly one as soon as the call returns, before the picture has
        // been read.
        const quint64 before = window->details_click[view == View::Library ? 1 : 0];
        AppFunctions::item_click_image(*window, view, record);
        EXPECT_EQ(window->details_click[view == View::Library ? 1 : 0], before + 1);
        // Delivers waiting deferred deletes now, so widgets already handed to deleteLater are gone
        // before the panel is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The result is dropped on purpose of the callers' checks: a pane that stays empty for 3
        // seconds yields an empty list, and the comparison there fails. The short wait after it
        // lets events that are still queued run before the lines are taken.
        wait_until([&] { return panel.layout->count() > 0; }, 3000);
        QTest::qWait(50);
        return panel_lines(panel);
    }

    QString folder;
};

TEST_F(DetailsTest, AnIndexedPictureWithItsTextPaletteAndButtons)
{
    // The dot inside the name shows that only the last suffix is dropped: "a.b.jpg" is shown as
    // "a.b".
    const QString file = picture(QStringLiteral("a.b.jpg"));
    // Each text entry is a list of box, text and score. The texts "foo" and "bar" are later
    // expected on the clipboard joined by one space.
    index(file, {{"ocr_results", Json::array({Json::array({Json::array(), "foo", 0.9}), Json::array({Json::array(), "bar", 0.8})})},
                 {"palette", Json::array({Json::array({255, 0, 0}), Json::array({0, 0, 255})})}});
    const QStringList lines = clicked(View::Library, click(file));
    EXPECT_EQ(ui().image_info_frame->maximumWidth(), 200);
    EXPECT_EQ(ui().image_name_label->text(), QStringLiteral("a.b"));
    EXPECT_EQ(ui().image_info_label->text(), QStringLiteral("图片信息"));
    EXPECT_EQ(ui().creditsLabel->text(), file);
    // Five rows, three buttons and the spacer make nine. This stops the test on a mismatch,
    // because the lines below index into the list and would run past its end.
    ASSERT_EQ(lines.size(), 9) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("类型：|已入库"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("分辨率：|120")));
    // Only the first 16 characters of the time text are shown, so the expected text is cut in the
    // same way.
    EXPECT_EQ(lines[3], QStringLiteral("修改日期：|") + get_update_time(file).left(16));
    EXPECT_EQ(lines[4], QStringLiteral("文本信息：|<查看>"));
    EXPECT_EQ(lines.mid(5), (QStringList{QStringLiteral("[以图搜图]"), QStringLiteral("[导出图片]"),
                                         QStringLiteral("[复制路径]"), QStringLiteral("-")}));

    // "查看" puts the recognised text on the clipboard, as its bar says.
    panel_button(*window->custom_frame, QStringLiteral("查看"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("foo bar"));
    auto copied = bars(*window, QStringLiteral("复制成功"));
    // The list must hold exactly one bar before its first element is used.
    ASSERT_EQ(copied.size(), 1);
    EXPECT_EQ(copied[0]->content(), QStringLiteral("foo bar"));
    panel_button(*window->custom_frame, QStringLiteral("复制路径"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), file);

    // A file that is not indexed yet, in the results pane.
    const QString fresh = picture(QStringLiteral("new.jpg"));
    // No index() call was made for this picture, so it has no thumbnail record: the type row says
    // it is waiting and the size stays blank. value() gives an empty string for a missing line, so
    // a short panel fails the comparison without an invalid access.
    const QStringList pending = clicked(View::Results, click(fresh));
    EXPECT_EQ(ui().frame_4->maximumWidth(), 200);
    EXPECT_EQ(pending.value(0), QStringLiteral("类型：|待入库"));
    EXPECT_EQ(pending.value(1), QStringLiteral("大小：|"));
    EXPECT_EQ(ui().image_name_label_2->text(), QStringLiteral("new"));
}

TEST_F(DetailsTest, AClickThatCannotBeReadClearsThePane)
{
    const QString file = picture(QStringLiteral("ok.jpg"));
    index(file);
    // The pane is filled first and checked, because an empty pane at the end would otherwise prove
    // nothing.
    clicked(View::Library, click(file));
    ASSERT_FALSE(ui().image_name_label->text().isEmpty());
    QVariantMap broken = click(file);
    broken.remove(QStringLiteral("folder_id"));
    // Called directly and not through clicked(), which waits for the panel to fill, while here it
    // has to become empty. The name label is polled since the answer does not have to be there
    // when the call returns.
    AppFunctions::item_click_image(*window, View::Library, broken);
    EXPECT_TRUE(wait_until([&] { return ui().image_name_label->text().isEmpty(); }, 3000));
    EXPECT_EQ(window->custom_frame->layout->count(), 0);
    EXPECT_TRUE(ui().image_info_label->text().isEmpty());
}

// The results of a new search empty the results' pane: it showed a file of
// the search before, which the grid no longer holds; a click on the old
// results still being read does not fill it afterwards. The bottom bar's
// path of that file goes too.
TEST_F(DetailsTest, TheResultsOfANewSearchEmptyTheResultsPane)
{
    // The picture clicked before the search and the one the search finds have different names, so
    // a pane still showing the earlier click is recognised by its label.
    const QString earlier = picture(QStringLiteral("earlier.jpg"));
    index(earlier);
    const QString later = picture(QStringLiteral("later.jpg"), Qt::darkBlue);
    SearchHit hit;
    hit.folder_path = folder;
    hit.folder_id = 4;
    hit.path = later;
    hit.score = 90;
    const SearchHits hits{hit};
    ImageQueryHits by_picture;
    // The earlier picture is itself the query of the picture search. Its path is therefore in the
    // reply, and the pane must be emptied all the same.
    by_picture.query = earlier;
    by_picture.hits = hits;
    // A reply is a list of the search kind followed by its encoded hits. The kind is also used to
    // register the matching request.
    const struct Row {
        const char* name;
        QVariantList reply;
        bool click_in_flight;  // the click is still being read as the results come
    } rows[] = {
        {"a name search", {QStringLiteral("filename"), hits_to_cbor(hits).toVariant()}, false},
        {"a picture search", {QStringLiteral("image"), image_result_to_cbor({by_picture}).toVariant()}, false},
        {"a colour search while the click is read", {QStringLiteral("color"), hits_to_cbor(hits).toVariant()}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In this case no events are processed between the click and the reply, so an answer
        // posted back by the reading thread can only arrive after the new results. The other cases
        // wait for the pane to fill and check that it did.
        if (row.click_in_flight) {
            AppFunctions::item_click_image(*window, View::Results, click(earlier));
        } else {
            clicked(View::Results, click(earlier));
            ASSERT_EQ(ui().image_name_label_2->text(), QStringLiteral("earlier"));
            ASSERT_EQ(ui().creditsLabel->text(), earlier);
        }
        // Registers a request under a new id, of the same kind as the reply about to be handled.
        // Handling it must take the request off the list, which the last check of the loop
        // confirms.
        window->search_requests.append({++window->search_request_id, row.reply.at(0).toString(), nullptr});
        AppFunctions::process_result(*window, row.reply, 0);
        // The read of the click has ended and its answer has come back.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
        // Posted events are delivered after the thread pool has finished. The other way round, a
        // late answer could still be queued when the labels are checked, and the test would pass
        // without having met it.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(ui().image_name_label_2->text().isEmpty()) << ui().image_name_label_2->text().toStdString();
        EXPECT_TRUE(ui().image_info_label_2->text().isEmpty());
        EXPECT_EQ(window->custom_frame_2->layout->count(), 0);
        // The bar may hold another path or none. What counts is that the earlier file's path is
        // gone.
        EXPECT_NE(ui().creditsLabel->text(), earlier);
        EXPECT_TRUE(window->search_requests.isEmpty());
    }
}

TEST_F(DetailsTest, RecognisedTextInBothPanes)
{
    struct Case {
        const char* name;
        View view;
        Json value;
        QString copied;  // "" nothing copied: the clipboard keeps what it held
        bool no_text;    // the bar that says there is no text
        bool parse_error;
    };
    // Two entries with text, expected as "foo bar" in either pane. The score of 0.5 does not keep
    // the second one out.
    const Json two = Json::array({Json::array({Json::array(), "foo", 0.9}), Json::array({Json::array(), "bar", 0.5})});
    // An entry whose text is empty counts as no text at all.
    const Json blank = Json::array({Json::array({Json::array(), "", 0.9})});
    // The panes differ on bad or empty values. With nothing recognised the results' pane shows a
    // bar and the library's stays silent. With a string in place of the list the library reports a
    // parse failure and the results' pane says nothing. An entry that holds only a number has no
    // text at its second place, which the library reports as a parse failure too.
    const Case cases[] = {
        {"two entries, library", View::Library, two, QStringLiteral("foo bar"), false, false},
        {"two entries, results", View::Results, two, QStringLiteral("foo bar"), false, false},
        {"empty, library", View::Library, Json::array(), {}, false, false},
        {"empty, results", View::Results, Json::object(), {}, true, false},
        {"empty list, results", View::Results, Json::array(), {}, true, false},
        {"only blank text, results", View::Results, blank, {}, true, false},
        {"text instead of a list, library", View::Library, "foo", {}, false, true},
        {"text instead of a list, results", View::Results, "foo", {}, false, false},
        {"entry without text, library", View::Library, Json::array({Json::array({1})}), {}, false, true},
    };
    const QString held = QStringLiteral("what the user copied before");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bars of the case before would be counted again, so they are closed first. The clipboard
        // is then filled with a known text, which shows whether the call left it alone.
        close_popups(*window);
        QGuiApplication::clipboard()->setText(held);
        AppFunctions::show_ocr_message(*window, c.view, c.value);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied.isEmpty() ? held : c.copied);
        const auto ok = bars(*window, QStringLiteral("复制成功"));
        EXPECT_EQ(ok.size(), c.copied.isEmpty() ? 0 : 1);
        if (!ok.isEmpty())
            EXPECT_EQ(ok[0]->content(), c.copied);
        EXPECT_EQ(bars(*window, QStringLiteral("没有识别到文字")).size(), c.no_text ? 1 : 0);
        const auto failed = bars(*window, QStringLiteral("解析失败"));
        EXPECT_EQ(failed.size(), c.parse_error ? 1 : 0);
        if (!failed.isEmpty()) {
            // The failure bar stays for a long time, so the user must also be able to close it.
            EXPECT_EQ(failed[0]->duration(), 200000);
            EXPECT_TRUE(failed[0]->isClosable());
        }
    }
}

TEST_F(DetailsTest, ExportNeverReplacesAFile)
{
    const QString file = picture(QStringLiteral("photo.jpg"), Qt::red);
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    {
        // The picture's own time is moved back 30 days, so a copy that got the present time would
        // be noticed. The block closes the file before it is exported.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);
    // The name is already taken by bytes that are no picture, so an export that wrote over them
    // would show in the comparison below.
    const QByteArray kept = "not a picture";
    QFile existing(target + QStringLiteral("/photo.jpg"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write(kept);
    existing.close();

    // Numbering starts at 2 and takes the first free number: with photo.jpg present the copies
    // become "photo (2).jpg" and then "photo (3).jpg".
    const file_export::Result first = file_export::copy_to_folder(file, target);
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_EQ(first.target, target + QStringLiteral("/photo (2).jpg"));
    const file_export::Result second = file_export::copy_to_folder(file, target);
    EXPECT_EQ(second.target, target + QStringLiteral("/photo (3).jpg"));
    QFile original(target + QStringLiteral("/photo.jpg"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), kept);
    // The copy keeps the source's modification time, compared in whole seconds.
    EXPECT_EQ(QFileInfo(first.target).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    EXPECT_EQ(QFileInfo(first.target).size(), QFileInfo(file).size());
    // Into the file's own folder: a copy beside it, the file untouched.
    const file_export::Result beside = file_export::copy_to_folder(file, folder);
    EXPECT_EQ(beside.target, folder + QStringLiteral("/photo (2).jpg"));
    // A name of 255 bytes, taken in the target: the copy's number fits.
    const QString longest = picture(QString(251, QLatin1Char('l')) + QStringLiteral(".jpg"), Qt::red);
    ASSERT_TRUE(file_export::copy_to_folder(longest, target).ok);
    const file_export::Result numbered = file_export::copy_to_folder(longest, target);
    ASSERT_TRUE(numbered.ok) << numbered.error.toStdString();
    EXPECT_EQ(QFileInfo(numbered.target).fileName(), QString(247, QLatin1Char('l')) + QStringLiteral(" (2).jpg"));
    // A folder that cannot be written: a failure with a reason, nothing left.
    const file_export::Result refused = file_export::copy_to_folder(file, work.file(QStringLiteral("missing")));
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.isEmpty());

    // Through the button: the chosen folder gets the copy (on a worker thread).
    QString chosen = target;
    ui_dialogs::Hooks hooks;
    // The hook reads chosen by reference, so changing the variable below changes the folder the
    // next dialog returns. An empty string stands for a dialog that was cancelled.
    hooks.existing_directory = [&](QWidget*, const QString&, const QString&) { return chosen; };
    ui_dialogs::ScopedHooks scoped(hooks);
    AppFunctions::on_button_clicked1(*window, file);
    // The target already holds the plain name and numbers 2 and 3, so this copy gets number 4. It
    // is waited for because another thread writes it.
    EXPECT_TRUE(wait_until([&] { return QFile::exists(target + QStringLiteral("/photo (4).jpg")); }, 5000));
    chosen.clear();
    AppFunctions::on_button_clicked1(*window, file);
    ASSERT_EQ(boxes(*window, QStringLiteral("警告")).size(), 1);
    EXPECT_EQ(boxes(*window, QStringLiteral("警告"))[0]->contentLabel->text(), QStringLiteral("请选择要导出的文件夹"));
    // The box of the cancelled choice has the same title as the next one and would be counted with
    // it, so it is closed first.
    close_popups(*window);
    chosen = target;
    // With a folder chosen but the source missing, the warning names the file's full path.
    AppFunctions::on_button_clicked1(*window, folder + QStringLiteral("/gone.jpg"));
    ASSERT_EQ(boxes(*window, QStringLiteral("警告")).size(), 1);
    EXPECT_EQ(boxes(*window, QStringLiteral("警告"))[0]->contentLabel->text(), folder + QStringLiteral("/gone.jpg不存在"));
}

// What stands at the picture's name when it is exported is read as it was
// opened: a pipe or a folder is refused with its kind in the program's
// words (the system's go to the log), and a name swapped again and again
// between the picture and a pipe gives the picture whole or that refusal,
// never an export held in the pipe's open.
TEST_F(DetailsTest, AnExportReadsWhatItOpenedAndSaysWhyInItsOwnWords)
{
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);
    const QString pipe = folder + QStringLiteral("/pipe.jpg");
    // Nothing writes to this pipe, so a plain blocking open for reading would never return.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QDir().mkpath(folder + QStringLiteral("/album.jpg"));
    struct Row {
        QString source;
        QString folder;
        QString error;
    };
    // Two sources that are no regular files, then a good picture with a missing target. The first
    // two messages name the source and its kind, the third names the target folder.
    const Row rows[] = {
        {pipe, target, QStringLiteral("无法读取 %1：不是普通文件（命名管道）").arg(pipe)},
        {folder + QStringLiteral("/album.jpg"), target,
         QStringLiteral("无法读取 %1：不是普通文件（文件夹）").arg(folder + QStringLiteral("/album.jpg"))},
        {picture(QStringLiteral("photo.jpg")), work.file(QStringLiteral("missing")),
         QStringLiteral("无法写入 %1：文件或文件夹不存在").arg(work.file(QStringLiteral("missing")))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error.toStdString());
        const file_export::Result got = file_export::copy_to_folder(row.source, row.folder);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, row.error);
        // The message for the user and the system's own words are kept apart, and a refusal must
        // supply both.
        EXPECT_FALSE(got.detail.isEmpty()) << "the system's words for the log";
    }
    // None of the refused exports may leave an empty or partial file behind.
    EXPECT_TRUE(QDir(target).isEmpty());

    const QString source = picture(QStringLiteral("swapped.jpg"), Qt::blue);
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The picture's bytes are kept for comparison. Its file is then removed, since SwappedName is
    // given both the name and the bytes and puts them in place itself.
    const QByteArray bytes = file.readAll();
    file.close();
    ASSERT_TRUE(QFile::remove(source));
    SwappedName name(QFile::encodeName(source).toStdString(), bytes.toStdString());
    ASSERT_TRUE(name.made());
    // Counts results that are neither the whole picture nor the exact refusal for a pipe.
    int odd = 0;
    // Up to 300 exports run while the name changes. The callback returns true for a copy and false
    // for a refusal, and good is checked against that split below.
    const SwappedName::Outcome got = name.read_repeatedly(300, [&] {
        const file_export::Result copied = file_export::copy_to_folder(source, target);
        if (!copied.ok) {
            if (copied.error != QStringLiteral("无法读取 %1：不是普通文件（命名管道）").arg(source))
                ++odd;
            return false;
        }
        QFile out(copied.target);
        // A copy that cannot be opened or differs by a single byte is counted as odd, so a
        // half-read picture does not pass as a success.
        if (!out.open(QIODevice::ReadOnly) || out.readAll() != bytes)
            ++odd;
        out.close();
        // Removing each copy frees its name again, so the numbers do not climb over the 300
        // rounds.
        QFile::remove(copied.target);
        return true;
    });
    EXPECT_TRUE(got.ended) << "an export waits in the pipe after " << got.reads << " copies";
    EXPECT_EQ(got.reads, 300);
    // Both outcomes have to occur for the test to mean anything: at least one picture copied and
    // at least one pipe refused, so good must lie between 1 and 299.
    EXPECT_GT(got.good, 0) << "the picture was never copied";
    EXPECT_LT(got.good, got.reads) << "the pipe was never met: the row proves nothing";
    EXPECT_EQ(odd, 0);
}

TEST_F(DetailsTest, LibraryFoldersAndTheirSubFolders)
{
    // The path is resolved before it is stored and shown, so the library's entry and the later
    // lookups use the same text.
    const QString root = resolve_folder_path(work.file(QStringLiteral("Photos.2020")));
    QDir().mkpath(root + QStringLiteral("/trip"));
    // The folder gets id 3 with picture and face search on and the others off. The flags are mixed
    // on purpose of the record: one is the number 1, the others are booleans.
    window->sql->insert_folder(3, root,
                               Json{{"folder_path", root.toStdString()}, {"is_imageSearch", 1}, {"is_mainBody", false},
                                    {"is_face", true}, {"is_ocr", false}, {"is_color", false}});
    // The record has no field for pictures still to be recognised. The panel's 2 there agrees with
    // 12 in total less the 10 recognised.
    window->sql->update_folder_count_info(Json{{"folder_path", root.toStdString()}, {"image_total", 12},
                                               {"inventory_image", 10}, {"exception_image", 2}, {"indexed_image", 8}});
    // The second argument is 1 for a library folder and 0 for a folder inside one, which decides
    // the rows and buttons shown.
    AppFunctions::show_folder_info_to_frame(*window, 1, root);
    EXPECT_EQ(ui().stackedWidget_3->currentWidget(), ui().page_tree_show);
    EXPECT_EQ(ui().creditsLabel->text(), root);
    // A folder keeps everything after the dot in its name, unlike a picture, whose suffix is
    // dropped.
    EXPECT_EQ(ui().image_name_label->text(), QStringLiteral("Photos.2020"));
    EXPECT_EQ(ui().image_info_label->text(), QStringLiteral("文件夹信息"));
    const QString date = get_update_time(root).left(16);
    EXPECT_EQ(panel_lines(*window->custom_frame),
              (QStringList{QStringLiteral("入库信息：|<查看>"), QStringLiteral("图片总数：|12"), QStringLiteral("已识别图片：|10"),
                           QStringLiteral("可搜索图片：|8"), QStringLiteral("待识别图片：|2"), QStringLiteral("异常图片：|2"),
                           QStringLiteral("修改日期：|") + date, QStringLiteral("[查看异常图片]"), QStringLiteral("[复制路径]"),
                           QStringLiteral("[刷新文件夹信息]"), QStringLiteral("[更新文件夹]"), QStringLiteral("[在资源管理器中打开]"),
                           QStringLiteral("-")}));
    // The box opened by the row's button lists the enabled searches, and face search was switched
    // on when the folder was inserted.
    panel_button(*window->custom_frame, QStringLiteral("查看"))->click();
    ASSERT_EQ(boxes(*window, QStringLiteral("入库信息")).size(), 1);
    EXPECT_TRUE(boxes(*window, QStringLiteral("入库信息"))[0]->contentLabel->text().contains(QStringLiteral("人脸搜图")));

    // A folder inside it: its date and two buttons.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The deferred deletes sent just before take away the widgets of the previous folder, so the
    // panel read next holds only this folder's lines.
    AppFunctions::show_folder_info_to_frame(*window, 0, root + QStringLiteral("/trip"));
    EXPECT_EQ(panel_lines(*window->custom_frame),
              (QStringList{QStringLiteral("修改日期：|") + get_update_time(root + QStringLiteral("/trip")).left(16),
                           QStringLiteral("[复制路径]"), QStringLiteral("[在资源管理器中打开]"), QStringLiteral("-")}));

    // A library folder the library does not know: empty values.
    const QString stranger = work.file(QStringLiteral("stranger"));
    // The folder exists on the disk but was never inserted, so the count row appears with its
    // label and no value.
    QDir().mkpath(stranger);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppFunctions::show_folder_info_to_frame(*window, 1, stranger);
    EXPECT_EQ(panel_lines(*window->custom_frame).value(1), QStringLiteral("图片总数：|"));

    // A folder gone from the disk: nothing of the earlier click stays.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppFunctions::show_folder_info_to_frame(*window, 1, work.file(QStringLiteral("gone")));
    // The deletes are sent once more after the call, so the panel is checked with the old widgets
    // gone. Only the folder's name and the note that it does not exist remain.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->custom_frame->layout->count(), 0);
    EXPECT_EQ(ui().image_info_label->text(), QStringLiteral("不存在"));
    EXPECT_EQ(ui().image_name_label->text(), QStringLiteral("gone"));
}

} // namespace
