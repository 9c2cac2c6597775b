// A user's day with Oriventa, journey by journey, through the real program:
// each journey starts the built program as its own process on the suite's X
// server, acts through its window, checks what the window shows (read off a
// screenshot with our own text recognition) and what is on disk, and closes
// the program. The journeys share one library and run in this order.

#include "library_steps.h"
#include "search_steps.h"
#include "restart_steps.h"
#include "suite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace acceptance {
namespace {

constexpr const char* kFirstUseTip = "点击此处搜同款";

// Asks a window to close as a title bar's button does, and asks again while
// it stands (a person clicks again when the first click was not taken); true
// once it is gone.
bool close_and_wait(ProgramSession& p, const QString& id, const QString& title)
{
    QElapsedTimer clock;
    clock.start();
    int unsent = 0;
    for (int asked = 0; asked < 3; ++asked) {
        if (!p.close_window(id))
            ++unsent;
        const qint64 until = clock.elapsed() + 3500;
        while (clock.elapsed() < until) {
            if (!p.window_named(title, 300))
                return true;
            QThread::msleep(300);
        }
    }
    if (!p.window_named(title, 300))
        return true;
    ADD_FAILURE() << "window " << id.toStdString() << " still open after three close requests (" << unsent
                  << " of them could not be sent); the program's windows:\n"
                  << p.visible_windows().toStdString();
    return false;
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ACCEPTANCE_REQUIRE_SUITE();
    }

    Suite& suite() const { return Suite::get(); }

    std::unique_ptr<ProgramSession> start_program()
    {
        auto p = std::make_unique<ProgramSession>(suite().installation(), suite().display());
        EXPECT_TRUE(p->start()) << p->error().toStdString();
        EXPECT_TRUE(p->wait_ready()) << p->error().toStdString();
        return p;
    }

    // Closes the program and checks that it ended cleanly with every
    // process it started.
    void close_program(ProgramSession& p)
    {
        ASSERT_TRUE(p.close()) << "the program did not end after its window was closed";
        EXPECT_EQ(p.exit_code(), 0) << p.output().toStdString();
        QElapsedTimer clock;
        clock.start();
        for (const qint64 pid : p.workers()) {
            while (process_alive(pid) && clock.elapsed() < 5000)
                QThread::msleep(50);
            EXPECT_FALSE(process_alive(pid)) << "process " << pid << " outlived the program";
        }
    }
};

// The tip stands under the search box for ten seconds: only the window's top
// is read, so that a loaded machine still sees it.
QRect tip_region(ProgramSession& p)
{
    const QRect w = p.window_rect();
    return QRect(w.left(), w.top(), w.width(), 160);
}

// 1. First start on an empty data folder: the window opens, the library is
// empty, the first-use tip shows; it shows again on later starts, ten times
// in all.
TEST_F(Journey, J1_FirstStartShowsAnEmptyLibraryAndTheFirstUseTip)
{
    ASSERT_FALSE(QFile::exists(suite().installation().database())) << "the data folder is not empty";
    auto p = start_program();
    ASSERT_TRUE(p->running());
    // The tip stays ten seconds: looked for first.
    EXPECT_TRUE(p->wait_for_text_in(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_first_use_tip"), tip_region(*p), 15000))
        << "the first-use tip did not show";
    const QRect window = p->window_rect();
    EXPECT_GE(window.width(), 800) << "the main window is a real window";
    EXPECT_GE(window.height(), 500);
    // The data folders stand, and the library holds nothing.
    for (const char* key : {"thumbnail_folder", "data_index_folder", "temp_folder"})
        EXPECT_TRUE(QFileInfo(suite().installation().setting(key)).isDir()) << key;
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase")), 0);
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase")), 0);
    std::vector<ScreenLine> lines;
    const QString shown = p->read_window(QStringLiteral("j1_first_start"), &lines);
    EXPECT_FALSE(shown.contains(QStringLiteral("photos"))) << "no library folder is listed: " << shown.toStdString();

    // The empty library's page invites the first folder.
    EXPECT_TRUE(shown.contains(QStringLiteral("添加图片文件夹，开始使用")));
    close_program(*p);
    EXPECT_EQ(suite().setting_value(QStringLiteral("tip_times")).toInt(), 1);

    // A later start shows it again; the tenth is the last.
    auto second = start_program();
    EXPECT_TRUE(second->wait_for_text_in(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_second_start"), tip_region(*second), 15000));
    close_program(*second);
    EXPECT_EQ(suite().setting_value(QStringLiteral("tip_times")).toInt(), 2);
    suite().set_setting_value(QStringLiteral("tip_times"), 9);
    auto tenth = start_program();
    EXPECT_TRUE(tenth->wait_for_text_in(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_tenth_start"), tip_region(*tenth), 15000));
    close_program(*tenth);
    auto eleventh = start_program();
    QThread::msleep(3000);
    EXPECT_FALSE(eleventh->read_window(QStringLiteral("j1_eleventh_start")).contains(QString::fromUtf8(kFirstUseTip)))
        << "the tip shows at most ten times";
    close_program(*eleventh);
}

// The journeys after the first import: they act on the library journey 2 made.
class ControllerJourney : public Journey {};

// What the bottom of the window says when a folder job has ended:
// "扫描完成：成功 N，失败 M".
struct DoneText {
    bool seen = false;
    long long stored = -1;
    long long failed = -1;
};

DoneText read_done_text(ProgramSession& p, const QString& shot, int timeout_ms = 20000)
{
    static const QRegularExpression done(QStringLiteral("扫描完成[:：]成功(\\d+)[,，]失败(\\d+)"));
    const QRect window = p.window_rect();
    const QRect bottom(window.left(), window.bottom() - 60, window.width(), 61);
    DoneText told;
    QElapsedTimer clock;
    clock.start();
    do {
        std::vector<ScreenLine> lines;
        p.read_region(shot, bottom, &lines);
        for (const ScreenLine& l : lines) {
            const QRegularExpressionMatch m = done.match(QString(l.text).remove(QLatin1Char(' ')));
            if (m.hasMatch())
                told = {true, m.captured(1).toLongLong(), m.captured(2).toLongLong()};
        }
    } while (!told.seen && clock.elapsed() < timeout_ms);
    return told;
}

// Clicks the switch of the wizard's row `row` (the switch stands right of
// its "开"/"关" word, on the row's line) when it reads `from`.
bool flip_switch(ProgramSession& p, const QString& row, const QString& from, const QString& shot)
{
    std::vector<ScreenLine> lines;
    p.read_window(shot, &lines);
    const ScreenLine* label = nullptr;
    for (const ScreenLine& l : lines)
        if (QString(l.text).remove(QLatin1Char(' ')).contains(row))
            label = &l;
    if (!label)
        return false;
    for (const ScreenLine& l : lines)
        if (l.text.trimmed() == from && std::abs(l.box.center().y() - label->box.center().y()) < 30 &&
            l.box.x() > label->box.x()) {
            p.click(QPoint(l.box.right() + 40, l.box.center().y()));
            return true;
        }
    return false;
}

// The wizard stands centred on the main window, and on the screen.
void expect_wizard_centred(ProgramSession& p)
{
    const auto wizard = wizard_window(p);
    ASSERT_TRUE(wizard) << "the wizard's window was not found";
    const QRect window = p.window_rect();
    EXPECT_LE((wizard->center() - window.center()).manhattanLength(), 4)
        << "the wizard is not centred on the main window: wizard " << wizard->x() << "," << wizard->y() << " "
        << wizard->width() << "x" << wizard->height() << ", window " << window.x() << "," << window.y() << " "
        << window.width() << "x" << window.height();
    EXPECT_TRUE(QRect(0, 0, 1600, 1000).contains(*wizard)) << "the wizard leaves the screen";
}

// 2. Add a folder through the wizard with the colour and text engines on:
// the scan reaches 100 %, the tree lists the folder and its sub-folders, the
// library holds the pictures and the videos' frames.
TEST_F(ControllerJourney, J2_AddAFolderThroughTheWizard)
{
    const TestLibrary& lib = suite().library();
    auto p = start_program();
    ASSERT_TRUE(p->running());
    // The empty library's page invites the first folder.
    ASSERT_TRUE(p->click_text(QStringLiteral("添加图片文件夹，开始使用"), QStringLiteral("j2_0_home"), 20000))
        << "the empty library's page has no add button";
    // The wizard: its reading page holds "next" back for a few seconds.
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("使用软件前"), QStringLiteral("j2_1_wizard_reading"), 20000));
    expect_wizard_centred(*p);
    QThread::msleep(6000);
    ASSERT_TRUE(click_wizard_next(*p, QStringLiteral("j2_1_wizard_reading_next")));
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("主体识别"), QStringLiteral("j2_2_wizard_subjects"), 20000));
    QThread::msleep(6000);
    ASSERT_TRUE(click_wizard_next(*p, QStringLiteral("j2_2_wizard_subjects_next")));
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("可多选"), QStringLiteral("j2_3_wizard_engines"), 20000));
    EXPECT_TRUE(flip_switch(*p, QStringLiteral("以文搜图"), QStringLiteral("关"), QStringLiteral("j2_3_wizard_engines")))
        << "the text engine's switch was not found";
    const auto list = p->find_text(QStringLiteral("以文搜图"), QStringLiteral("j2_3_wizard_engines"));
    ASSERT_TRUE(list);
    p->scroll(list->center(), 5);
    EXPECT_TRUE(flip_switch(*p, QStringLiteral("以色搜图"), QStringLiteral("关"), QStringLiteral("j2_4_wizard_colour")))
        << "the colour engine's switch was not found";
    p->screenshot(QStringLiteral("j2_5_wizard_engines_on"));
    QThread::msleep(6000);
    ASSERT_TRUE(click_wizard_next(*p, QStringLiteral("j2_5_wizard_engines_next")));
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("请选择您需要识别的图片文件夹"), QStringLiteral("j2_6_wizard_folders"), 20000));
    // The folder chooser (Qt's own dialog): the path typed as a person would.
    ASSERT_TRUE(p->click_text(QStringLiteral("添加图片文件夹"), QStringLiteral("j2_6_wizard_folders")));
    QThread::msleep(1500);
    p->screenshot(QStringLiteral("j2_7_folder_chooser"));
    p->key(QStringLiteral("ctrl+a"));
    p->type(lib.root);
    p->key(QStringLiteral("Return"));
    ASSERT_TRUE(p->wait_for_text(QFileInfo(lib.root).fileName(), QStringLiteral("j2_8_folder_chosen"), 15000))
        << "the chosen folder is not listed in the wizard";
    ASSERT_TRUE(p->click_text(QStringLiteral("点击开始识别图片"), QStringLiteral("j2_8_folder_chosen")));

    // The strip at the window's bottom shows the import running and its end:
    // every file done, the bar filled (it is drawn as a length, not a figure).
    const auto complete = [this] {
        return suite().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase WHERE "
                                            "json_extract(folder_info, '$.image_storage_complete') = 1")) >= 1;
    };
    const ScanStripWatch strip = watch_scan_strip(*p, QStringLiteral("j2_9_scan_strip"), complete, 240000);
    EXPECT_TRUE(strip.label_seen) << "the scan strip never showed its \"AI识别中\" label";
    EXPECT_TRUE(strip.reached_end) << "the strip's last reading: " << strip.done << "/" << strip.total << ", bar "
                                   << strip.bar_share;
    QElapsedTimer clock;
    clock.start();
    while (!complete() && clock.elapsed() < 120000)
        QThread::msleep(500);
    ASSERT_TRUE(complete()) << "the folder was never marked complete";
    // The end is told at the window's bottom: the import is done, with the
    // files it stored and the ones that failed.
    const long long stored_files =
        suite().count(QStringLiteral("SELECT COUNT(DISTINCT file_path) FROM FileBase WHERE status = 0"));
    const DoneText done = read_done_text(*p, QStringLiteral("j2_9_scan_done"));
    ASSERT_TRUE(done.seen) << "nothing at the bottom says the import is done";
    EXPECT_EQ(done.stored, stored_files);
    EXPECT_EQ(done.failed, lib.broken.size());
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase")), 1);
    for (const QString& picture : lib.pictures)
        EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE file_name = '%1'")
                                    .arg(QFileInfo(picture).fileName().replace(QLatin1Char('\''), QStringLiteral("''")))),
                  1)
            << "not stored: " << picture.toStdString();
    for (const QString& video : lib.videos)
        EXPECT_GE(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE file_name = '%1'")
                                    .arg(QFileInfo(video).fileName())),
                  1)
            << "no frame stored: " << video.toStdString();
    EXPECT_TRUE(QFileInfo::exists(suite().installation().setting("data_index_folder") + QStringLiteral("/1.index")));
    // The photo stored on its side is stored at its upright size.
    const QString turned_name = QFileInfo(lib.turned_photo).fileName();
    EXPECT_EQ(suite().count(QStringLiteral("SELECT width FROM FileBase WHERE file_name = '%1'").arg(turned_name)),
              kTurnedSize.width());
    EXPECT_EQ(suite().count(QStringLiteral("SELECT height FROM FileBase WHERE file_name = '%1'").arg(turned_name)),
              kTurnedSize.height());

    // The tree lists the folder; opened, its sub-folders.
    const QRect window = p->window_rect();
    const QRect tree(window.left(), window.top() + 60, 270, window.height() - 110);
    const QString folder_name = QFileInfo(lib.root).fileName();
    std::vector<ScreenLine> lines;
    EXPECT_TRUE(p->read_region(QStringLiteral("j2_10_tree"), tree, &lines).contains(folder_name));
    for (const ScreenLine& l : lines)
        if (l.text.trimmed() == folder_name) {
            p->click(l.box.center());
            break;
        }
    clock.restart();
    QString in_tree;
    const auto all_listed = [&] {
        return std::all_of(lib.sub_folders.begin(), lib.sub_folders.end(),
                           [&](const QString& sub) { return in_tree.contains(sub); });
    };
    do {
        in_tree = p->read_region(QStringLiteral("j2_11_sub_folders"), tree);
    } while (!all_listed() && clock.elapsed() < 30000);
    EXPECT_TRUE(all_listed()) << "the tree shows: " << in_tree.toStdString();

    // The folder's failed pictures: its pane's button opens a window listing
    // the broken files.
    EXPECT_TRUE(p->click_text(QStringLiteral("查看异常图片"), QStringLiteral("j2_11_sub_folders"), 20000))
        << "the folder's pane has no button for its failed pictures";
    clock.restart();
    QString failed;
    const auto lists_broken = [&] {
        return std::all_of(lib.broken.begin(), lib.broken.end(), [&](const QString& f) {
            return failed.contains(QFileInfo(f).fileName().remove(QLatin1Char(' ')));
        });
    };
    do {
        failed = p->read_window(QStringLiteral("j2_12_failed_pictures"));
    } while (!lists_broken() && clock.elapsed() < 20000);
    EXPECT_TRUE(lists_broken()) << "the failed-pictures window shows: " << failed.toStdString();
    p->key(QStringLiteral("Escape"));

    // The summary page, after its button, counts what is stored.
    const auto stored = [this](const char* key) {
        return suite().count(QStringLiteral("SELECT json_extract(folder_info, '$.%1') FROM FolderBase").arg(QLatin1String(key)));
    };
    const long long total = stored("image_total");
    const long long searchable = stored("indexed_image");
    const long long broken = stored("exception_image");
    EXPECT_GE(total, lib.pictures.size());
    EXPECT_EQ(broken, lib.broken.size());
    ASSERT_TRUE(p->click_text(QStringLiteral("概况"), QStringLiteral("j2_13_summary"), 20000));
    // The page is read until it shows the counts (a read during a repaint
    // may see little).
    QString page;
    bool totals = false;
    std::vector<ScreenLine> summary;
    clock.restart();
    do {
        QThread::msleep(500);
        summary.clear();
        page = p->read_window(QStringLiteral("j2_13_summary"), &summary);
        totals = (page.contains(QStringLiteral("文件总数:%1").arg(total)) ||
                  page.contains(QStringLiteral("文件总数：%1").arg(total))) &&
                 (page.contains(QStringLiteral("可搜索文件数:%1").arg(searchable)) ||
                  page.contains(QStringLiteral("可搜索文件数：%1").arg(searchable)));
    } while (!totals && clock.elapsed() < 30000);
    EXPECT_TRUE(totals) << page.toStdString();
    // The table's row of the folder: each count read in its own cell, under
    // its column's heading (the table's headings are the lowest of the
    // page's lines of those words).
    const auto lowest = [&](const QString& text) -> std::optional<QRect> {
        std::optional<QRect> found;
        for (const ScreenLine& l : summary)
            if (QString(l.text).remove(QLatin1Char(' ')) == text && l.box.left() > tree.right() &&
                (!found || l.box.top() > found->top()))
                found = l.box;
        return found;
    };
    const auto row = lowest(folder_name);
    const QImage shot = p->last_screenshot();
    for (const auto& [heading, count] : {std::pair{QStringLiteral("文件总数"), total},
                                         std::pair{QStringLiteral("可搜索文件数"), searchable},
                                         std::pair{QStringLiteral("异常文件数"), broken}}) {
        const auto column = lowest(heading);
        if (!row || !column || column->bottom() >= row->top()) {
            ADD_FAILURE() << "the summary table has no row of " << folder_name.toStdString() << " under a heading "
                          << heading.toStdString() << ": " << page.toStdString();
            break;
        }
        const QRect cell(column->left() - 4, row->center().y() - 13, 84, 26);
        EXPECT_EQ(read_cell(shot, cell), QString::number(count)) << "the table's cell under " << heading.toStdString();
    }
    close_program(*p);
}

// 3. Search by file name, recognised text, colour, example picture (chosen
// in the file chooser, pasted from another program, dragged from another
// program) and description: the hits show in the grid with their tiles, a
// video hit opens the player at its second, a picture hit opens the viewer.
TEST_F(ControllerJourney, J3_SearchTheLibrary)
{
    const TestLibrary& lib = suite().library();
    ASSERT_GE(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase")), lib.pictures.size())
        << "needs the library of journey 2";
    QStringList names;
    for (const QString& f : lib.pictures + lib.videos)
        names << QFileInfo(f).fileName();
    const auto name_of = [](const QString& path) { return QFileInfo(path).fileName(); };
    auto p = start_program();
    ASSERT_TRUE(p->running());
    p->screenshot(QStringLiteral("j3_0_start"));

    // By file name.
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文件名搜图"), QStringLiteral("j3_1_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("harbour"), QStringLiteral("j3_1_mode")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.english_text), QStringLiteral("j3_1_file_name"), names))
        << "searching the name \"harbour\" does not show " << lib.english_text.toStdString();

    // By recognised text, English and Chinese.
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("图片内文字搜图"), QStringLiteral("j3_3_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("Harbour Lights"), QStringLiteral("j3_3_mode")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.english_text), QStringLiteral("j3_3_text_english"), names))
        << "the recognised English text is not found";
    EXPECT_TRUE(search_for(*p, kChineseText, QStringLiteral("j3_3_text_english")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.chinese_text), QStringLiteral("j3_4_text_chinese"), names))
        << "the recognised Chinese text is not found";

    // By an example picture chosen in the file chooser (the camera button of
    // the search box, its popup's upload button).
    const QString yellow = lib.pictures.at(3);
    if (const auto search_button = p->find_text(QStringLiteral("搜索"), QStringLiteral("j3_7_camera"))) {
        p->click(QPoint(search_button->left() - 28, search_button->center().y()));
        EXPECT_TRUE(p->click_text(QStringLiteral("上传图片"), QStringLiteral("j3_7_popup"), 15000))
            << "the camera button opens no popup with an upload button";
        QThread::msleep(1500);
        p->screenshot(QStringLiteral("j3_7_file_chooser"));
        choose_in_file_dialog(*p, yellow);
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(yellow), QStringLiteral("j3_7_chosen_picture"), names))
            << "the chosen picture is not its own first hit";
    }

    // By a picture another program copied: Ctrl+V over the window.
    const QString blue = lib.pictures.at(1);
    {
        Peer clipboard(suite().display());
        ASSERT_TRUE(clipboard.start(QStringLiteral("copy"), blue)) << "the clipboard's owner did not start";
        // The search box still has the keyboard: a picture is not for it.
        p->key(QStringLiteral("ctrl+v"));
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(blue), QStringLiteral("j3_8_pasted_picture"), names))
            << "the pasted picture is not its own first hit";
    }

    // By a picture dragged from another program and dropped on the window.
    const QString green = lib.pictures.at(2);
    {
        Peer source(suite().display());
        ASSERT_TRUE(source.start(QStringLiteral("drag"), green)) << "the drag source did not start";
        p->screenshot(QStringLiteral("j3_9_drag_source"));
        p->drag(source.window().center(), p->window_rect().center());
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(green), QStringLiteral("j3_9_dropped_picture"), names))
            << "the dropped picture is not its own first hit (the source said: "
            << source.output().toStdString() << ")";
    }

    // Export: the picture search's hits into a folder that already holds a
    // file of the same name as one of them; that file keeps its bytes and
    // the hit's copy gets a free name.
    {
        const std::vector<ScreenLine> hits = grid_tiles(*p, QStringLiteral("j3_10_export_hits"), names);
        const QString target = suite().installation().root + QStringLiteral("/exported");
        ASSERT_TRUE(QDir().mkpath(target));
        const QByteArray mine("a file of the user's, not a picture");
        {
            QFile taken(target + QLatin1Char('/') + name_of(green));
            ASSERT_TRUE(taken.open(QIODevice::WriteOnly) && taken.write(mine) == mine.size());
        }
        std::map<QByteArray, QString> library; // bytes -> file name
        for (const QString& f : lib.pictures + lib.videos) {
            QFile file(f);
            if (file.open(QIODevice::ReadOnly))
                library[file.readAll()] = name_of(f);
        }
        ASSERT_TRUE(click_export_all(*p, QStringLiteral("j3_10_export"))) << "no folder chooser after \"全部导出\"";
        p->screenshot(QStringLiteral("j3_10_export_chooser"));
        choose_in_file_dialog(*p, target);
        // The copies are written under temporary names and renamed: the
        // folder is read until it stands still.
        const auto listing = [&] {
            return QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        };
        QStringList written;
        QElapsedTimer settle;
        settle.start();
        do {
            QThread::msleep(700);
            const QStringList now = listing();
            if (now.size() > 1 && now == written)
                break;
            written = now;
        } while (settle.elapsed() < 30000);
        p->screenshot(QStringLiteral("j3_10_exported"));
        EXPECT_GE(written.size(), 1 + int(std::max<size_t>(hits.size(), 3)))
            << "written: " << written.join(QStringLiteral(", ")).toStdString();
        bool green_copied = false;
        for (const QString& f : written) {
            QFile file(target + QLatin1Char('/') + f);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
            const QByteArray bytes = file.readAll();
            if (f == name_of(green)) {
                EXPECT_EQ(bytes, mine) << "the file already there was replaced";
                continue;
            }
            const auto source = library.find(bytes);
            EXPECT_TRUE(source != library.end()) << f.toStdString() << " is no copy of a library file";
            if (source != library.end() && source->second == name_of(green)) {
                green_copied = true;
                EXPECT_NE(f, name_of(green));
                EXPECT_TRUE(f.startsWith(QFileInfo(green).completeBaseName() + QStringLiteral(" ("))) << f.toStdString();
            }
        }
        EXPECT_TRUE(green_copied) << "the hit whose name was taken was not exported under a free name: "
                                  << written.join(QStringLiteral(", ")).toStdString();
    }

    QElapsedTimer clock;
    // By a description (the stand-in models rank arbitrarily: the grid fills).
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文字描述搜图"), QStringLiteral("j3_12_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("a red flower in the garden"), QStringLiteral("j3_12_mode")));
    // Its grid replaces the picture search's: the query pictures' column
    // goes.
    clock.restart();
    std::vector<ScreenLine> tiles;
    QString page;
    const auto described = [&] {
        return tiles.size() >= 3 && !page.contains(QStringLiteral("添加图片")) && !page.contains(QStringLiteral("失败"));
    };
    do {
        tiles = grid_tiles(*p, QStringLiteral("j3_12_description"), names);
        page = p->read_window(QStringLiteral("j3_12_description"));
    } while (!described() && clock.elapsed() < 60000);
    EXPECT_TRUE(described()) << tiles.size() << " tiles; the window shows: " << page.toStdString();
    // By colour: the filter bar's colour button, Qt's colour dialog with the
    // colour typed into its HTML field.
    EXPECT_TRUE(p->click_text(QStringLiteral("颜色搜索"), QStringLiteral("j3_5_colour"), 15000));
    QThread::msleep(1000);
    const auto html = p->find_text(QStringLiteral("HTML"), QStringLiteral("j3_5_colour_dialog"));
    std::optional<ScreenLine> red;
    if (html) {
        p->click(QPoint(html->right() + 50, html->center().y()));
        p->key(QStringLiteral("ctrl+a"));
        p->type(kRed.name());
        p->key(QStringLiteral("Return"));
        red = wait_for_first_hit(*p, name_of(lib.red_picture), QStringLiteral("j3_5_colour_hits"), names);
        EXPECT_TRUE(red) << "the red picture is not the colour search's first hit";
    } else {
        ADD_FAILURE() << "no colour dialog";
    }
    if (red) {
        const QColor tile = mean_colour(p->last_screenshot(), tile_picture(*red));
        EXPECT_GT(tile.red(), 150) << "the first tile is not red: " << tile.name().toStdString();
        EXPECT_LT(tile.green(), 90) << tile.name().toStdString();
        // The viewer opens the hit; the grid hands it that one picture, so
        // its previous and next buttons stay on it.
        p->double_click(tile_picture(*red).center());
        const auto viewer = p->window_named(name_of(lib.red_picture));
        EXPECT_TRUE(viewer) << "the viewer did not open the hit";
        if (viewer) {
            QThread::msleep(1000);
            const QRect v = viewer->second;
            const QRect middle(v.center().x() - 60, v.center().y() - 60, 120, 120);
            EXPECT_GT(mean_colour(p->screenshot(QStringLiteral("j3_6_viewer")), middle).red(), 150);
            for (const auto& [button, shot] : {std::pair{QPoint(v.right() - 30, v.center().y()), "j3_6_viewer_next"},
                                               std::pair{QPoint(v.left() + 30, v.center().y()), "j3_6_viewer_previous"}}) {
                p->click(button);
                QThread::msleep(800);
                const QColor shown = mean_colour(p->screenshot(QString::fromLatin1(shot)), middle);
                EXPECT_GT(shown.red(), 150) << shot << ": " << shown.name().toStdString();
                EXPECT_TRUE(p->window_named(name_of(lib.red_picture), 2000)) << shot;
            }
            // Closed as with a title bar's button: only the viewer goes.
            EXPECT_TRUE(close_and_wait(*p, viewer->first, name_of(lib.red_picture))) << "the viewer did not close";
            EXPECT_TRUE(p->running()) << "the program ended with the viewer";
        }
    }

    // A video hit plays from its second: the 4-second clip's frames are
    // stored at seconds 0 to 3, listed in that order; the last one's player
    // starts at 0:03 (it plays on to the end, never through 0:01 and 0:02).
    const QString clip = lib.videos.at(0);
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文件名搜图"), QStringLiteral("j3_13_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("city walk"), QStringLiteral("j3_13_mode")));
    ASSERT_EQ(suite().count(QStringLiteral("SELECT MAX(frame_second) FROM FileBase WHERE file_name = '%1'").arg(name_of(clip))), 3);
    std::vector<ScreenLine> frames;
    clock.restart();
    do {
        frames = grid_tiles(*p, QStringLiteral("j3_13_video_hits"), {name_of(clip)});
    } while (frames.size() < 4 && clock.elapsed() < 60000);
    ASSERT_EQ(frames.size(), 4u) << "the clip's four frames are not all shown";
    p->double_click(tile_picture(frames.back()).center());
    const auto player = p->window_named(name_of(clip));
    ASSERT_TRUE(player) << "no player window opened";
    static const QRegularExpression time(QStringLiteral("^00:0(\\d)$"));
    QStringList seen;
    clock.restart();
    while (clock.elapsed() < 15000 && !seen.contains(QStringLiteral("3")) && !seen.contains(QStringLiteral("4"))) {
        std::vector<ScreenLine> lines;
        p->read_region(QStringLiteral("j3_14_player"), player->second, &lines);
        // The player's left time label: where it is now.
        const ScreenLine* now = nullptr;
        for (const ScreenLine& l : lines)
            if (time.match(l.text.trimmed()).hasMatch() && (!now || l.box.left() < now->box.left()))
                now = &l;
        if (now && time.match(now->text.trimmed()).captured(1) != QStringLiteral("0"))
            seen << time.match(now->text.trimmed()).captured(1);
    }
    EXPECT_FALSE(seen.isEmpty()) << "the player's time was not read";
    EXPECT_FALSE(seen.contains(QStringLiteral("1")) || seen.contains(QStringLiteral("2")))
        << "the player started before the hit's second: " << seen.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(close_and_wait(*p, player->first, name_of(clip))) << "the player did not close";

    // The photo stored on its side shows upright: its tile, its details'
    // resolution and the viewer (the upright photo's top is kTurnedTop, its
    // bottom kTurnedBottom; on its side they would stand left and right).
    const auto upright = [](const QColor& top, const QColor& bottom) {
        return top.blue() > top.red() + 60 && bottom.red() > bottom.blue() + 60;
    };
    const QString turned = name_of(lib.turned_photo);
    EXPECT_TRUE(search_for(*p, QStringLiteral("portrait"), QStringLiteral("j3_15_mode")));
    // Its tile's label, read off the grid (a reading may take a letter or
    // two for another: "portralt").
    std::optional<ScreenLine> turned_hit;
    clock.restart();
    do {
        std::vector<ScreenLine> lines;
        const QRect w = p->window_rect();
        p->read_region(QStringLiteral("j3_15_turned_hit"), QRect(w.left(), w.top() + 110, w.width(), w.height() - 170),
                       &lines);
        for (const ScreenLine& l : lines)
            if (QString(l.text).remove(QLatin1Char(' ')).startsWith(QStringLiteral("port"), Qt::CaseInsensitive)) {
                turned_hit = l;
                break;
            }
    } while (!turned_hit && clock.elapsed() < 60000);
    ASSERT_TRUE(turned_hit) << "searching the name \"portrait\" does not show the turned photo";
    {
        const QPoint c = tile_picture(*turned_hit).center();
        const QImage shot = p->screenshot(QStringLiteral("j3_15_turned_tile"));
        const QColor top = mean_colour(shot, QRect(c.x() - 8, c.y() - 41, 16, 12));
        const QColor bottom = mean_colour(shot, QRect(c.x() - 8, c.y() + 29, 16, 12));
        EXPECT_TRUE(upright(top, bottom)) << "the tile is not upright: top " << top.name().toStdString()
                                          << ", bottom " << bottom.name().toStdString();
        // A click shows its details, with the upright resolution.
        p->click(c);
        static const QRegularExpression resolution(QStringLiteral("240\\s*[xX×]\\s*360"));
        const QRect r = p->window_rect();
        const QRect details(r.right() - 320, r.top() + 70, 320, r.height() - 70);
        QString shown;
        clock.restart();
        do {
            QThread::msleep(500);
            shown = p->read_region(QStringLiteral("j3_16_turned_details"), details);
        } while (!resolution.match(shown).hasMatch() && clock.elapsed() < 20000);
        EXPECT_TRUE(resolution.match(shown).hasMatch()) << "the details show: " << shown.toStdString();
    }
    p->double_click(tile_picture(*turned_hit).center());
    const auto turned_viewer = p->window_named(turned);
    EXPECT_TRUE(turned_viewer) << "the viewer did not open the turned photo";
    if (turned_viewer) {
        QThread::msleep(1000);
        const QRect v = turned_viewer->second;
        const QImage shot = p->screenshot(QStringLiteral("j3_17_turned_viewer"));
        const QColor top = mean_colour(shot, QRect(v.center().x() - 15, v.top() + v.height() * 3 / 10, 30, 20));
        const QColor bottom = mean_colour(shot, QRect(v.center().x() - 15, v.top() + v.height() * 7 / 10, 30, 20));
        EXPECT_TRUE(upright(top, bottom)) << "the viewer does not show it upright: top " << top.name().toStdString()
                                          << ", bottom " << bottom.name().toStdString();
        EXPECT_TRUE(close_and_wait(*p, turned_viewer->first, turned)) << "the viewer did not close";
    }
    close_program(*p);
}

// 6. Delete a folder from the tree (its menu, the confirmation, the
// deletion window) while its details and pictures are shown: its rows,
// thumbnails, index and journal are gone, no view shows it any more (tree,
// summary, details, search scope) and a search does not hit it; the same
// folder added again through the wizard is a complete library folder once
// more.
TEST_F(ControllerJourney, J6_DeleteAFolderAndAddItAgain)
{
    const TestLibrary& lib = suite().library();
    const QString folder = QFileInfo(lib.root).fileName();
    const long long id = folder_id_of(lib.root);
    ASSERT_GT(id, 0) << "journey 2 left no library folder";
    ASSERT_TRUE(folder_complete(lib.root));
    const FolderTraces before = traces_of(id);
    EXPECT_TRUE(before.thumbnails && before.index) << "the folder's thumbnails and index are on disk";
    ASSERT_GT(rows_in_folder(id), 0);

    auto p = start_program();
    ASSERT_TRUE(p->running());
    const QRect window = p->window_rect();
    FileNameSearch search(*p);
    EXPECT_EQ(search.search(QStringLiteral("red"), QStringLiteral("j6_0_search_before")), 1)
        << "the file-name search does not find the folder's picture: " << search.text().toStdString();
    search.back();

    // The folder clicked in the tree: its details with their buttons beside
    // its pictures, whose filter bar names it as the search scope.
    const auto scope_line = [&](const QString& shot) {
        for (const ScreenLine& line : read_region(*p, shot, page_region(window)))
            if (line.text.contains(QStringLiteral("搜索范围")))
                return line.text;
        return QString();
    };
    const auto item = wait_region_text(*p, folder, QStringLiteral("j6_0_tree"), tree_region(window));
    ASSERT_TRUE(item) << "the folder is not in the tree";
    p->click(item->center());
    EXPECT_TRUE(wait_region_text(*p, QStringLiteral("更新文件夹"), QStringLiteral("j6_0_details"), page_region(window)))
        << "the folder's details did not show";
    EXPECT_TRUE(scope_line(QStringLiteral("j6_0_scope")).contains(folder, Qt::CaseInsensitive))
        << "the search scope does not name the folder";

    ASSERT_TRUE(choose_in_folder_menu(*p, suite().display(), folder, QStringLiteral("在软件内删除文件夹"),
                                      QStringLiteral("j6_1_tree")))
        << "the folder's menu and its delete entry were not found";
    // The confirmation holds its Yes back for five seconds.
    ASSERT_TRUE(wait_region_text(*p, QStringLiteral("您确定要删除吗"), QStringLiteral("j6_2_confirm"), window, 10000))
        << "no confirmation";
    QThread::msleep(5300);
    const auto yes = wait_region_text(*p, QStringLiteral("Yes"), QStringLiteral("j6_2_confirm_yes"), window, 5000);
    ASSERT_TRUE(yes);
    p->click(yes->center());

    // The deletion window does its work; the library forgets the folder.
    EXPECT_TRUE(wait_until([&] { return folder_id_of(lib.root) == 0; }, 60000)) << "the folder row stayed";
    const auto told = wait_region_text(*p, QStringLiteral("删除成功"), QStringLiteral("j6_3_deleted"), window, 30000);
    EXPECT_TRUE(told) << "the window did not say the folder was deleted";
    EXPECT_EQ(rows_in_folder(id), 0) << "rows of the deleted folder stayed";
    for (const QString& picture : lib.pictures)
        EXPECT_EQ(rows_named(QFileInfo(picture).fileName()), 0) << "a row stayed: " << picture.toStdString();
    const FolderTraces after = traces_of(id);
    EXPECT_FALSE(after.thumbnails) << "thumbnails stayed";
    EXPECT_FALSE(after.index) << "the index file stayed";
    EXPECT_FALSE(after.journal) << "the index journal stayed";
    ASSERT_TRUE(p->click_text(QStringLiteral("确定"), QStringLiteral("j6_3_deleted")));
    // Nothing shows the folder any more: not the tree, not the summary, not
    // its details (nor their "更新文件夹"), not the search scope.
    const QString shown = p->read_window(QStringLiteral("j6_4_after_deletion"));
    EXPECT_FALSE(shown.contains(folder)) << "the window still lists the deleted folder: " << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("更新文件夹"))) << "the deleted folder's details stayed";
    EXPECT_FALSE(scope_line(QStringLiteral("j6_4_scope")).contains(folder, Qt::CaseInsensitive))
        << "the search scope still names the deleted folder";
    EXPECT_EQ(search.search(QStringLiteral("red"), QStringLiteral("j6_5_search_after")), 0)
        << "a search still hits the deleted folder: " << search.text().toStdString();
    search.back();

    // Added again through the wizard, which opens at the engines chosen
    // before. (From here on the folder also holds the files journey 4
    // changes.)
    prepare_changes_folder(lib.root);
    ASSERT_TRUE(p->click_text(QStringLiteral("添加文件夹"), QStringLiteral("j6_6_add")));
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("可多选"), QStringLiteral("j6_7_wizard"), 20000));
    expect_wizard_centred(*p);
    ASSERT_TRUE(click_wizard_next(*p, QStringLiteral("j6_7_wizard_next")));
    ASSERT_TRUE(p->click_text(QStringLiteral("添加图片文件夹"), QStringLiteral("j6_8_wizard_folders"), 20000));
    QThread::msleep(1500);
    p->key(QStringLiteral("ctrl+a"));
    p->type(lib.root);
    p->key(QStringLiteral("Return"));
    ASSERT_TRUE(p->wait_for_text(folder, QStringLiteral("j6_9_folder_chosen"), 15000));
    ASSERT_TRUE(p->click_text(QStringLiteral("点击开始识别图片"), QStringLiteral("j6_9_folder_chosen")));
    EXPECT_TRUE(wait_until([&] { return folder_complete(lib.root); }, 180000)) << "the import did not end";
    const long long again = folder_id_of(lib.root);
    EXPECT_GT(again, 0);
    for (const QString& picture : lib.pictures)
        EXPECT_EQ(rows_named(QFileInfo(picture).fileName()), 1) << "not stored again: " << picture.toStdString();
    const FolderTraces back = traces_of(again);
    EXPECT_TRUE(back.thumbnails && back.index) << "the folder's thumbnails and index are not on disk again";
    EXPECT_TRUE(region_shows(*p, folder, QStringLiteral("j6_10_tree_again"), tree_region(window)));
    EXPECT_EQ(search.search(QStringLiteral("red"), QStringLiteral("j6_11_search_again")), 1)
        << search.text().toStdString();
    close_program(*p);
}

// 4. Files change on disk (two added, one changed, one deleted) and the
// folder is rescanned from its menu in the tree: the rows follow the disk,
// the summary counts the new state, a search finds the new files and not the
// deleted one. The folder keeps journey 4's sub-folder "changes" afterwards
// (the files of journey 2 are as they were).
TEST_F(ControllerJourney, J4_RescanFollowsChangesOnDisk)
{
    const TestLibrary& lib = suite().library();
    const QString folder = QFileInfo(lib.root).fileName();
    ASSERT_GT(folder_id_of(lib.root), 0) << "journey 2 left no library folder";
    const ChangesFolder changes = prepare_changes_folder(lib.root);
    const QString changed = QFileInfo(changes.changed).fileName();
    const QString deleted = QFileInfo(changes.deleted).fileName();
    const QString added_a = QStringLiteral("lanterns.png");
    const QString added_b = QStringLiteral("meadow.jpg");
    const auto stored = [&] { return rows_named(changed) == 1 && rows_named(deleted) == 1; };
    const auto width_of = [&](const QString& name) {
        return suite().count(QStringLiteral("SELECT width FROM FileBase WHERE file_name = '%1'").arg(name));
    };

    auto p = start_program();
    ASSERT_TRUE(p->running());
    const QRect window = p->window_rect();
    // Run on its own, the journey's starting files are stored first.
    if (!stored()) {
        ASSERT_TRUE(choose_in_folder_menu(*p, suite().display(), folder, QStringLiteral("更新文件夹"),
                                          QStringLiteral("j4_0_first_rescan")));
        ASSERT_TRUE(wait_until(stored, 120000)) << "the starting files were not stored";
    }
    const SummaryCounts before =
        summary_counts(read_region(*p, QStringLiteral("j4_1_summary_before"), page_region(window)));
    ASSERT_GT(before.files, 0) << "the summary shows no counts";

    // Two pictures added, one changed (another picture, larger), one deleted.
    ASSERT_TRUE(write_picture(changes.folder + QLatin1Char('/') + added_a, QSize(320, 240), QColor(240, 200, 40)));
    ASSERT_TRUE(write_picture(changes.folder + QLatin1Char('/') + added_b, QSize(320, 240), QColor(40, 200, 90)));
    ASSERT_TRUE(write_picture(changes.changed, QSize(640, 400), QColor(40, 60, 200)));
    ASSERT_TRUE(QFile::remove(changes.deleted));

    ASSERT_TRUE(choose_in_folder_menu(*p, suite().display(), folder, QStringLiteral("更新文件夹"),
                                      QStringLiteral("j4_2_rescan")))
        << "the folder's menu has no rescan entry";
    EXPECT_TRUE(wait_until(
        [&] {
            return rows_named(added_a) == 1 && rows_named(added_b) == 1 && rows_named(deleted) == 0 &&
                   width_of(changed) == 640 && folder_complete(lib.root);
        },
        120000))
        << "the library did not follow the disk: added " << rows_named(added_a) << "/" << rows_named(added_b)
        << ", deleted " << rows_named(deleted) << ", changed width " << width_of(changed);
    EXPECT_EQ(rows_named(changed), 1) << "the changed picture has one row";
    for (const QString& picture : lib.pictures)
        EXPECT_EQ(rows_named(QFileInfo(picture).fileName()), 1) << "an unchanged picture lost its row";

    // The summary, refreshed by its button, counts the folder as it is now.
    const auto summary = wait_region_text(*p, QStringLiteral("概况"), QStringLiteral("j4_3_tree"), tree_region(window));
    ASSERT_TRUE(summary);
    SummaryCounts now;
    wait_until(
        [&] {
            p->click(summary->center());
            now = summary_counts(read_region(*p, QStringLiteral("j4_4_summary_after"), page_region(window)));
            return now.files == before.files + 1 && now.searchable == before.searchable + 1;
        },
        20000);
    EXPECT_EQ(now.files, before.files + 1) << "the summary's file count";
    EXPECT_EQ(now.searchable, before.searchable + 1) << "the summary's searchable count";

    FileNameSearch search(*p);
    EXPECT_EQ(search.search(QStringLiteral("lanterns"), QStringLiteral("j4_5_search_added")), 1)
        << search.text().toStdString();
    search.back();
    EXPECT_EQ(search.search(QStringLiteral("leaver"), QStringLiteral("j4_6_search_deleted")), 0)
        << "the deleted file is still found: " << search.text().toStdString();
    search.back();
    close_program(*p);
}

// 5. The save process killed with SIGKILL while a larger folder is being
// imported: the job reports an error, the program closes normally, and after
// a new start its rescan of the unfinished folder completes the import and
// leaves a sound library (the scanning tests' checks: database sound, no
// picture stored twice, every stored picture with its vectors, every vector
// with its row).
TEST_F(ControllerJourney, J5_KilledSaveProcessLeavesASoundLibrary)
{
    const QString folder = suite().installation().root + QStringLiteral("/holiday");
    const QStringList pictures = make_large_folder(folder, kLargeFolderPictures);
    ASSERT_EQ(pictures.size(), kLargeFolderPictures);
    auto p = start_program();
    ASSERT_TRUE(p->running());
    ASSERT_TRUE(add_folder_through_wizard(*p, folder, QStringLiteral("j5_1")));

    // The save process is killed once it has written some of the pictures.
    QElapsedTimer clock;
    clock.start();
    std::optional<qint64> killed;
    while (!killed && clock.elapsed() < 120000) {
        const auto id = stored_folder_id(folder);
        const auto save = worker_process(p->pid(), QStringLiteral("save"));
        if (id && save && thumbnails_of(*id) > 0) {
            ::kill(pid_t(*save), SIGKILL);
            killed = save;
        } else {
            QThread::msleep(50);
        }
    }
    ASSERT_TRUE(killed) << "no save process was seen at work";
    p->screenshot(QStringLiteral("j5_2_save_killed"));
    const qint64 id = *stored_folder_id(folder);
    // The window tells the user the job failed; the folder stays unfinished.
    EXPECT_TRUE(p->wait_for_text(QStringLiteral("添加文件夹错误"), QStringLiteral("j5_3_job_error"), 60000))
        << "the window did not report the failed job";
    EXPECT_LT(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = %1").arg(id)),
              kLargeFolderPictures)
        << "the kill came after the scan had stored everything";
    EXPECT_EQ(suite().count(QStringLiteral("SELECT json_extract(folder_info, '$.image_storage_complete') FROM "
                                           "FolderBase WHERE folder_id = %1")
                                .arg(id)),
              0)
        << "a killed job marked the folder complete";
    close_program(*p);
    expect_sound_folder(folder, pictures, false);

    // Started again, the program rescans the unfinished folder by itself
    // and completes its import.
    auto again = start_program();
    clock.restart();
    while (suite().count(QStringLiteral("SELECT json_extract(folder_info, '$.image_storage_complete') FROM "
                                        "FolderBase WHERE folder_id = %1")
                             .arg(id)) != 1 &&
           clock.elapsed() < 180000)
        QThread::msleep(500);
    ASSERT_EQ(suite().count(QStringLiteral("SELECT json_extract(folder_info, '$.image_storage_complete') FROM "
                                           "FolderBase WHERE folder_id = %1")
                                .arg(id)),
              1)
        << "the unfinished import did not go on after the new start";
    EXPECT_TRUE(wait_for_scans_to_end(*again, QStringLiteral("j5_4_import_completed"), 60000));
    close_program(*again);
    expect_sound_folder(folder, pictures, true);
    // Every picture is stored once, with its vectors and its thumbnail.
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = %1 AND status = 0").arg(id)),
              kLargeFolderPictures);
    EXPECT_EQ(thumbnails_of(id), kLargeFolderPictures);
}

// 7. Move the data folders in the settings window (the new place typed into
// Qt's folder chooser), close, start again: the library is whole at the new
// place (rows, thumbnails, index files), a search works, and the old place
// is no longer used.
TEST_F(ControllerJourney, J7_MoveTheDataFolders)
{
    const Installation& inst = suite().installation();
    const LibraryPlace before = library_place();
    ASSERT_GT(before.files, 0) << "the journeys before left no library to move";
    const QString old_root = inst.setting("all_data_folder");
    const QString new_root = inst.root + QStringLiteral("/moved data");
    ASSERT_TRUE(QDir().mkpath(new_root)); // an empty folder, made as a user makes one

    auto p = start_program();
    ASSERT_TRUE(p->running());
    ASSERT_TRUE(open_settings_window(*p, QStringLiteral("j7_1")));
    ASSERT_TRUE(p->click_text(QStringLiteral("文件管理"), QStringLiteral("j7_2_settings"), 20000))
        << "the settings window did not open at its sections";
    ASSERT_TRUE(p->click_text(QStringLiteral("更改目录"), QStringLiteral("j7_3_folders"))) << "no button to move the data";
    QThread::msleep(1500);
    p->screenshot(QStringLiteral("j7_4_folder_chooser"));
    p->key(QStringLiteral("ctrl+a"));
    p->type(new_root);
    p->key(QStringLiteral("Return"));
    // The program's own box, in the program's language.
    ASSERT_TRUE(click_text_with(*p, QStringLiteral("是否切换到新的文件夹"), QStringLiteral("确定"),
                                QStringLiteral("j7_5_question")))
        << "the move was not asked for with 确定";
    // The move ends with the settings naming the new place; the window's
    // fields follow.
    QElapsedTimer clock;
    clock.start();
    while (inst.setting("all_data_folder") != new_root && clock.elapsed() < 120000)
        QThread::msleep(300);
    ASSERT_EQ(inst.setting("all_data_folder"), new_root) << "the move did not end";
    EXPECT_TRUE(p->wait_for_text(QStringLiteral("moved data/index"), QStringLiteral("j7_6_moved"), 20000))
        << "the settings window does not show the new place";
    close_settings_window(*p, QStringLiteral("j7_7_settings_closed"));
    close_program(*p);

    // Everything is at the new place, under the same names.
    for (const char* key : {"thumbnail_folder", "data_index_folder", "temp_folder"})
        EXPECT_TRUE(inst.setting(key).startsWith(new_root + QLatin1Char('/'))) << key;
    const LibraryPlace after = library_place();
    EXPECT_EQ(after.folders, before.folders);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.thumbnails, before.thumbnails);
    EXPECT_EQ(after.index_files, before.index_files);
    EXPECT_FALSE(QFileInfo::exists(old_root + QStringLiteral("/index/img.db"))) << "the old database is left behind";
    EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old place's emptied folders are left behind";

    // Started again, the program finds its library there and searches it.
    auto again = start_program();
    ASSERT_TRUE(again->running());
    const QString shown = again->read_window(QStringLiteral("j7_8_restarted"));
    for (const QString& folder : before.folder_names)
        EXPECT_TRUE(shown.contains(folder)) << "the tree lacks " << folder.toStdString() << ": " << shown.toStdString();
    const QString picture = stored_picture_name();
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_TRUE(search_finds_file(*again, picture, QStringLiteral("j7_9_search")))
        << "a search at the new place does not find a picture";
    close_program(*again);
    EXPECT_EQ(library_place().files, before.files);
    EXPECT_TRUE(folder_unused(old_root)) << "the old place is still written to";
    EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old place was made again";
}

// 8. A second start while the first runs says so and exits with 1; closing
// the window ends every worker process.
TEST_F(Journey, J8_SecondStartIsTurnedAwayAndCloseEndsEveryWorker)
{
    auto first = start_program();
    ASSERT_TRUE(first->running());
    first->screenshot(QStringLiteral("j8_running"));

    ProgramSession second(suite().installation(), suite().display());
    ASSERT_TRUE(second.start());
    // It tells the user in a box of its own, which the user closes.
    QElapsedTimer clock;
    clock.start();
    std::vector<ScreenLine> lines;
    bool told = false;
    while (!told && second.running() && clock.elapsed() < 30000) {
        told = second.read_window(QStringLiteral("j8_second_start"), &lines).contains(QStringLiteral("软件已经打开"));
        if (!told)
            QThread::msleep(300);
    }
    EXPECT_TRUE(told) << "the second start said nothing";
    // Qt's standard button speaks the program's language.
    EXPECT_TRUE(second.click_text(QStringLiteral("确定"), QStringLiteral("j8_second_start_box")))
        << "the box has no 确定 button";
    clock.restart();
    while (second.running() && clock.elapsed() < 20000)
        QThread::msleep(100);
    ASSERT_FALSE(second.running()) << "the second start did not end once its box was closed";
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_TRUE(first->running()) << "the first program is not disturbed";

    first->screenshot(QStringLiteral("j8_before_close"));
    close_program(*first);
}

} // namespace
} // namespace acceptance
