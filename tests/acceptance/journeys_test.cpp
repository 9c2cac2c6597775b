// A user's day with Oriventa, journey by journey, through the real program:
// each journey starts the built program as its own process on the suite's X
// server, acts through its window, checks what the window shows (read off a
// screenshot with our own text recognition) and what is on disk, and closes
// the program. The journeys share one library and run in this order.

#include "journey.h"
#include "library_steps.h"
#include "search_steps.h"
#include "restart_steps.h"
#include "suite.h"
#include "time_scale.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace acceptance {
namespace {

constexpr const char* kFirstUseTip = "点击此处搜同款";

} // namespace

bool close_and_wait(ProgramSession& p, const QString& id, const QString& title)
{
    QElapsedTimer clock;
    clock.start();
    int unsent = 0;
    for (int asked = 0; asked < 3; ++asked) {
        if (!p.close_window(id))
            ++unsent;
        const qint64 until = clock.elapsed() + scaled_ms(3500);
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

namespace {

// The tip stands under the search box for ten seconds: only the window's top
// is read, so that a loaded machine still sees it.
QRect tip_region(ProgramSession& p)
{
    const QRect w = p.window_rect();
    return QRect(w.left(), w.top(), w.width(), 160);
}

// Whether the first-use tip shows in the first seconds after a start. It is
// up within about a second and stays ten; reading one screenshot can take
// longer than that in a sanitizer build (the first reading also loads the
// text recognition), so the screenshots are all taken first, then read.
bool first_use_tip_shows(ProgramSession& p, const QString& shot)
{
    const QRect region = tip_region(p);
    std::vector<QImage> shots;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled_ms(3000)) {
        shots.push_back(p.screenshot(shot));
        QThread::msleep(200);
    }
    const QString wanted = QString::fromUtf8(kFirstUseTip);
    return std::any_of(shots.begin(), shots.end(),
                       [&](const QImage& s) { return p.read_region_of(s, region).contains(wanted); });
}

// The CPU seconds a process's threads other than its main one have spent,
// the ended ones included (the whole process's less the main thread's).
double cpu_besides_the_main_thread(qint64 pid)
{
    const auto cpu_of = [](const QString& stat_path) {
        QFile f(stat_path);
        if (!f.open(QIODevice::ReadOnly))
            return 0.0;
        const QByteArray line = f.readAll();
        // utime and stime: fields 14 and 15, the 12th and 13th after the name.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() < 13 ? 0.0 : (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
    };
    return cpu_of(QStringLiteral("/proc/%1/stat").arg(pid)) - cpu_of(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
}

// 1. First start on an empty data folder: the window opens, the library is
// empty, the first-use tip shows; it shows again on later starts, ten times
// in all. No library started a pool of spinning threads in it (OpenBLAS's,
// a thread per CPU, each spinning for a tenth of a second, would end at the
// program's first fork: its CPU time stays).
TEST_F(Journey, J1_FirstStartShowsAnEmptyLibraryAndTheFirstUseTip)
{
    ASSERT_FALSE(QFile::exists(suite().installation().database())) << "the data folder is not empty";
    auto p = start_program();
    ASSERT_TRUE(p->running());
    // The tip stays ten seconds: looked for first.
    EXPECT_TRUE(first_use_tip_shows(*p, QStringLiteral("j1_first_use_tip"))) << "the first-use tip did not show";
    EXPECT_LE(cpu_besides_the_main_thread(p->pid()), 0.3) << "CPU seconds of the threads beside the main one";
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
    EXPECT_TRUE(first_use_tip_shows(*second, QStringLiteral("j1_second_start")));
    close_program(*second);
    EXPECT_EQ(suite().setting_value(QStringLiteral("tip_times")).toInt(), 2);
    suite().set_setting_value(QStringLiteral("tip_times"), 9);
    auto tenth = start_program();
    EXPECT_TRUE(first_use_tip_shows(*tenth, QStringLiteral("j1_tenth_start")));
    close_program(*tenth);
    auto eleventh = start_program();
    QThread::msleep(3000);
    EXPECT_FALSE(eleventh->read_window(QStringLiteral("j1_eleventh_start")).contains(QString::fromUtf8(kFirstUseTip)))
        << "the tip shows at most ten times";
    close_program(*eleventh);
}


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
    } while (!told.seen && clock.elapsed() < scaled_ms(timeout_ms));
    return told;
}

// The bottom bar's status label, narrower than some of its messages, shows
// `start` (blanks ignored) whole, or its end, and then the whole message when
// it is hovered.
void expect_bottom_bar_whole(ProgramSession& p, const QString& start, const QString& shot)
{
    const QRect window = p.window_rect();
    const QRect bar(window.left(), window.bottom() - 30, window.width(), 31);
    std::vector<ScreenLine> lines;
    p.read_region(shot, bar, &lines);
    const ScreenLine* label = nullptr;
    for (const ScreenLine& l : lines)
        if (!label || l.box.right() > label->box.right())
            label = &l;
    ASSERT_TRUE(label) << "the bottom bar shows nothing";
    if (QString(label->text).remove(QLatin1Char(' ')).contains(start))
        return;
    // The tooltip stands under the pointer once it has rested a moment.
    p.focus_window();
    p.hover(label->box.center());
    const QRect around(label->box.center().x() - 600, label->box.center().y() - 120, 900, 240);
    QString shown;
    QElapsedTimer clock;
    clock.start();
    do {
        QThread::msleep(500);
        shown = p.read_region(shot + QStringLiteral("_tooltip"), around).remove(QLatin1Char(' '));
    } while (!shown.contains(start) && clock.elapsed() < scaled_ms(15000));
    EXPECT_TRUE(shown.contains(start)) << "the bottom bar shows \"" << label->text.toStdString()
                                       << "\" and hovering it shows: " << shown.toStdString();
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
    while (!complete() && clock.elapsed() < scaled_ms(120000))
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
    expect_bottom_bar_whole(*p, QFileInfo(lib.root).fileName() + QStringLiteral("扫描完成"),
                            QStringLiteral("j2_9_bottom_bar"));
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase")), 1);
    for (const QString& picture : lib.pictures)
        EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE file_name = '%1'")
                                    .arg(QFileInfo(picture).fileName().replace(QLatin1Char('\''), QStringLiteral("''")))),
                  1)
            << "not stored: " << picture.toStdString();
    // A JPEG cut right after its scan header is a failed picture with its
    // reason, not a grey one stored as read.
    EXPECT_EQ(suite().strings(QStringLiteral("SELECT status || ' ' || COALESCE(file_info, '') FROM FileBase "
                                             "WHERE file_name = '%1'")
                                  .arg(QFileInfo(lib.scan_header_only).fileName())),
              QStringList{QStringLiteral("1 图片加载失败或格式不正确")});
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
    } while (!all_listed() && clock.elapsed() < scaled_ms(30000));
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
    } while (!lists_broken() && clock.elapsed() < scaled_ms(20000));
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
    } while (!totals && clock.elapsed() < scaled_ms(30000));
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
    search_the_library();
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
    // changes.) A picture model is missing as it opens: its download window
    // stands above the wizard that it blocks, and once it is closed with its
    // own button the wizard's "下一步" and "上一步" work.
    prepare_changes_folder(lib.root);
    const QString model = suite().installation().install + QStringLiteral("/model/img_model.onnx");
    const QString aside = model + QStringLiteral(".aside");
    ASSERT_TRUE(QFile::rename(model, aside));
    const bool asked = p->click_text(QStringLiteral("添加文件夹"), QStringLiteral("j6_6_add"));
    const auto download = asked ? p->window_named(QStringLiteral("AI模型下载"), 20000) : std::nullopt;
    const auto wizard = asked ? p->window_named(QStringLiteral("图像识别设置"), 20000) : std::nullopt;
    // Back in place at once: the import below needs it.
    ASSERT_TRUE(QFile::rename(aside, model));
    ASSERT_TRUE(asked);
    ASSERT_TRUE(download) << "no download window for the missing model; the program's windows:\n"
                          << p->visible_windows().toStdString();
    ASSERT_TRUE(wizard);
    const QStringList stacking = p->stacking();
    EXPECT_GT(stacking.indexOf(download->first), stacking.indexOf(wizard->first))
        << "the wizard covers its download window; bottom first: " << stacking.join(QLatin1Char(' ')).toStdString()
        << " (download " << download->first.toStdString() << ", wizard " << wizard->first.toStdString() << ")";
    EXPECT_TRUE(wizard->second.contains(download->second)) << "the download window does not stand on the wizard";
    EXPECT_TRUE(wait_region_text(*p, QStringLiteral("下载并安装AI模型"), QStringLiteral("j6_7_wizard_download"),
                                 download->second, 10000))
        << "the screen does not show the download window where it stands";
    // Its close button, the cross at its top right.
    p->click(QPoint(download->second.right() - 20, download->second.top() + 23));
    QElapsedTimer closing;
    closing.start();
    while (p->window_named(QStringLiteral("AI模型下载"), 300) && closing.elapsed() < scaled_ms(10000))
        QThread::msleep(300);
    ASSERT_FALSE(p->window_named(QStringLiteral("AI模型下载"), 300)) << "its close button did not take the click";
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("可多选"), QStringLiteral("j6_7_wizard"), 20000));
    expect_wizard_centred(*p);
    ASSERT_TRUE(click_wizard_next(*p, QStringLiteral("j6_7_wizard_next_once")));
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("请选择您需要识别的图片文件夹"), QStringLiteral("j6_7_wizard_folders"), 20000))
        << "下一步 did nothing";
    const QRect bar(wizard->second.left(), wizard->second.bottom() - 110, wizard->second.width(), 111);
    const auto back_button = wait_region_text(*p, QStringLiteral("上一步"), QStringLiteral("j6_7_wizard_back"), bar, 10000);
    ASSERT_TRUE(back_button);
    p->click(back_button->center());
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("可多选"), QStringLiteral("j6_7_wizard_engines_again"), 20000))
        << "上一步 did nothing";
    EXPECT_FALSE(p->window_named(QStringLiteral("AI模型下载"), 1500)) << "a download window with every model in place";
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

// The last lines of the program's own log, for a failure a screenshot
// cannot explain.
QString program_log_tail(int lines)
{
    QFile log(Suite::get().installation().install + QStringLiteral("/logs/mylog.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log)");
    const QStringList all = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    return all.mid(std::max<qsizetype>(0, all.size() - lines)).join(QLatin1Char('\n'));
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
        // The summary's counts are the job's own at its end: read before it
        // they are the old ones.
        ASSERT_TRUE(wait_for_scans_to_end(*p, QStringLiteral("j4_0_first_rescan_done"), 120000));
    }
    // The summary page is up at the start and fills its counts when the
    // library's figures have been read.
    SummaryCounts before;
    wait_until(
        [&] {
            before = summary_counts(read_region(*p, QStringLiteral("j4_1_summary_before"), page_region(window)));
            return before.files > 0;
        },
        30000);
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

    // "更新全部文件夹" with a second library folder behind the first: paused
    // while the first folder's new pictures are analysed (held there), then
    // played. The stopped folder's job goes on, and the folder that waited
    // behind it is rescanned too (play dropped the rest of the work).
    const QString second = suite().installation().root + QStringLiteral("/second");
    ASSERT_TRUE(write_picture(second + QStringLiteral("/harbour.png"), QSize(320, 240), QColor(30, 90, 160)));
    ASSERT_TRUE(add_folder_through_wizard(*p, second, QStringLiteral("j4_7_second")));
    ASSERT_TRUE(wait_until([&] { return folder_complete(second); }, 180000)) << "the second folder was not imported";
    ASSERT_TRUE(wait_for_scans_to_end(*p, QStringLiteral("j4_7_second_done"), 60000));
    const QStringList batch = make_large_folder(lib.root + QStringLiteral("/batch"), kLargeFolderPictures);
    ASSERT_EQ(batch.size(), kLargeFolderPictures);
    ASSERT_TRUE(write_picture(second + QStringLiteral("/lighthouse.png"), QSize(320, 240), QColor(200, 60, 40)));
    const auto batch_stored = [&] {
        return suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE file_name LIKE 'shot\\_%' ESCAPE '\\'"));
    };

    // The first folder's rescan is held at work, as a folder too large to
    // finish while the strip is read would be: its picture loaders are
    // stopped as they start. However quick or slow the machine, the rescan
    // is still analysing when the strip is read and its pause pressed.
    HeldLoaders held(p->pid());
    ASSERT_TRUE(p->click_text(QStringLiteral("更新全部文件夹"), QStringLiteral("j4_8_update_all")));
    // Qt's question: its Yes (in the program's language once Qt's own
    // translation is loaded).
    std::optional<QRect> yes;
    for (int tries = 0; tries < 40 && !yes; ++tries) {
        std::vector<ScreenLine> lines;
        p->read_region(QStringLiteral("j4_8_question"), window, &lines);
        for (const ScreenLine& l : lines) {
            const QString t = QString(l.text).remove(QLatin1Char(' '));
            if (t == QStringLiteral("Yes") || t == QStringLiteral("&Yes") || t.startsWith(QStringLiteral("是")))
                yes = l.box;
        }
    }
    ASSERT_TRUE(yes) << "the question of \"更新全部文件夹\" was not seen";
    p->click(yes->center());
    if (!held.held(120000)) {
        p->screenshot(QStringLiteral("j4_8_no_loader"));
        FAIL() << "no picture loader of the rescan was seen at work; the program's processes seen:\n"
               << held.seen().toStdString() << "\nthe program's log ends:\n"
               << program_log_tail(80).toStdString();
    }

    // The strip shows the first folder's work: its button pauses. (The
    // strip's title is the folder's name; "添加文件夹" stands on the same
    // line further left.)
    std::optional<QRect> label, title;
    QElapsedTimer clock;
    clock.start();
    const QRect bottom(window.left(), window.bottom() - 60, window.width(), 61);
    while (!(label && title) && clock.elapsed() < scaled_ms(120000)) {
        std::vector<ScreenLine> lines;
        p->read_region(QStringLiteral("j4_9_strip"), bottom, &lines);
        label = line_with(lines, QStringLiteral("AI识别中"));
        title.reset();
        for (const ScreenLine& l : lines)
            if (label && QString(l.text).remove(QLatin1Char(' ')) == QFileInfo(lib.root).fileName() &&
                l.box.right() < label->left() && std::abs(l.box.center().y() - label->center().y()) < 12)
                title = l.box;
    }
    ASSERT_TRUE(label && title) << "the strip never showed the rescan's progress; the program's log ends:\n"
                                << program_log_tail(80).toStdString();
    ASSERT_LT(batch_stored(), kLargeFolderPictures) << "the rescan ended before it could be paused";
    // The strip's button stands left of its title.
    const QPoint button(title->left() - 18, label->center().y());
    p->click(button);
    EXPECT_TRUE(wait_until([&] { return !worker_process(p->pid(), QStringLiteral("scan")); }, 90000))
        << "the pause did not stop the scan";
    p->screenshot(QStringLiteral("j4_10_paused"));
    EXPECT_LT(batch_stored(), kLargeFolderPictures) << "the pause came after the rescan had ended";
    EXPECT_EQ(rows_named(QStringLiteral("lighthouse.png")), 0) << "the second folder ran although the first was paused";
    // The paused folder's details say how many of its pictures wait: all the
    // rescan found that nothing is stored for.
    const long long waiting = suite().count(
        QStringLiteral("SELECT image_total - inventory_image FROM FolderBase WHERE folder_id = %1").arg(folder_id_of(lib.root)));
    EXPECT_GT(waiting, 0) << "nothing waits after the pause";
    QRect tree = tree_region(window);
    tree.setBottom(window.bottom() - 70); // above the strip, which shows the folder's name too
    if (const auto item = wait_region_text(*p, folder, QStringLiteral("j4_10a_tree"), tree)) {
        p->click(item->center());
        int shown = -1;
        wait_until(
            [&] {
                shown = details_count(read_region(*p, QStringLiteral("j4_10b_details"), details_region(window)),
                                      QStringLiteral("待识别图片"));
                return shown >= 0;
            },
            20000);
        EXPECT_EQ(shown, waiting) << "the folder's details do not show what waits";
    } else {
        ADD_FAILURE() << "the paused folder is not in the tree";
    }
    // Back to the summary page, which holds the strip.
    const auto back = wait_region_text(*p, QStringLiteral("概况"), QStringLiteral("j4_10c_tree"), tree_region(window));
    ASSERT_TRUE(back);
    p->click(back->center());
    ASSERT_TRUE(wait_region_text(*p, QStringLiteral("AI识别中"), QStringLiteral("j4_10d_strip"), bottom))
        << "the strip is not shown on the summary page";

    // Play: the stopped rescan goes on, then the second folder's.
    p->click(button);
    EXPECT_TRUE(wait_until(
        [&] {
            return batch_stored() == kLargeFolderPictures && rows_named(QStringLiteral("lighthouse.png")) == 1 &&
                   folder_complete(lib.root) && folder_complete(second);
        },
        240000))
        << "after play: " << batch_stored() << " of the first folder's new pictures stored, the second folder's new "
        << "picture " << rows_named(QStringLiteral("lighthouse.png")) << " times; the program's log ends:\n"
        << program_log_tail(80).toStdString();
    EXPECT_TRUE(wait_for_scans_to_end(*p, QStringLiteral("j4_11_played"), 60000));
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
    while (!killed && clock.elapsed() < scaled_ms(120000)) {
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
    // and completes its import. While it runs (its picture loaders held at
    // work) the window shows it wherever the library page stands: the strip
    // on the summary page, and the bar under "概况" with the strip's
    // percentage, also while the folder is shown.
    auto again = std::make_unique<ProgramSession>(suite().installation(), suite().display());
    ASSERT_TRUE(again->start()) << again->error().toStdString();
    auto held = std::make_unique<HeldLoaders>(again->pid());
    ASSERT_TRUE(again->wait_ready()) << again->error().toStdString();
    if (!held->held(120000)) {
        again->screenshot(QStringLiteral("j5_4_no_loader"));
        FAIL() << "no picture loader of the resumed import was seen at work; the program's processes seen:\n"
               << held->seen().toStdString();
    }
    {
        const QRect window = again->window_rect();
        const QRect column = tree_region(window);
        const QRect bottom(window.left(), window.bottom() - 60, window.width(), 61);
        static const QRegularExpression count(QStringLiteral("(\\d+)/(\\d+)"));
        std::optional<QRect> label;
        QRegularExpressionMatch counted;
        // The loaders are held, but what they had decoded before still goes
        // through the pipeline: the count is taken once it stands still, so
        // the bars below are compared with what they show then.
        QString steady;
        QElapsedTimer waited, unchanged;
        waited.start();
        unchanged.start();
        while (waited.elapsed() < scaled_ms(60000)) {
            std::vector<ScreenLine> lines;
            again->read_region(QStringLiteral("j5_4_resumed_strip"), bottom, &lines);
            QRegularExpressionMatch now;
            if ((label = line_with(lines, QStringLiteral("AI识别中"))))
                for (const ScreenLine& l : lines)
                    if (l.box == *label)
                        now = count.match(QString(l.text).remove(QLatin1Char(' ')));
            if (!now.hasMatch()) {
                counted = now;
                steady.clear();
                continue;
            }
            if (now.captured(0) != steady) {
                steady = now.captured(0);
                unchanged.restart();
            }
            counted = now;
            if (unchanged.elapsed() >= scaled_ms(3000))
                break;
            QThread::msleep(500);
        }
        ASSERT_TRUE(counted.hasMatch()) << "the resumed import's strip is not shown on the summary page";
        // The bar spans the tree's column of 250 pixels.
        const int expected = 250 * counted.captured(1).toInt() / std::max(1, counted.captured(2).toInt());
        EXPECT_GT(expected, 0) << "the resumed import starts from nothing stored";
        const auto summary = wait_region_text(*again, QStringLiteral("概况"), QStringLiteral("j5_5_summary_bar"), column);
        ASSERT_TRUE(summary);
        EXPECT_NEAR(summary_bar_fill(again->last_screenshot(), *summary, column), expected, 15)
            << "the bar under 概况 does not show the strip's " << counted.captured(0).toStdString();
        const auto item = wait_region_text(*again, QFileInfo(folder).fileName(), QStringLiteral("j5_6_tree"), column);
        ASSERT_TRUE(item) << "the resumed folder is not in the tree";
        again->click(item->center());
        ASSERT_TRUE(wait_region_text(*again, QStringLiteral("待识别图片"), QStringLiteral("j5_7_folder_shown"),
                                     details_region(window)))
            << "the folder's details did not show";
        EXPECT_NEAR(summary_bar_fill(again->last_screenshot(), *summary, column), expected, 15)
            << "the bar under 概况 does not show while the folder is shown";
    }
    held.reset(); // the loaders go on
    clock.restart();
    while (suite().count(QStringLiteral("SELECT json_extract(folder_info, '$.image_storage_complete') FROM "
                                        "FolderBase WHERE folder_id = %1")
                             .arg(id)) != 1 &&
           clock.elapsed() < scaled_ms(180000))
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
// Qt's folder chooser). First an empty folder the program cannot write to:
// refused with its reason, before the move is asked for. Then a move to
// another disk during whose clean-up a folder of the old disk cannot be
// looked at for a moment (as a failing disk's read errors make it): the move
// ends, the program goes on at the new place and the library is used there
// (a folder added). The next start finishes the clean-up, tells once and
// opens the window; the start after it says nothing. Last a move back onto
// this disk; close, start again: the library is whole at the new place
// (rows, thumbnails, index files), a search works, and the old place is no
// longer used.
TEST_F(ControllerJourney, J7_MoveTheDataFolders)
{
    const Installation& inst = suite().installation();
    ASSERT_GT(library_place().files, 0) << "the journeys before left no library to move";
    const QString journal = inst.install + QStringLiteral("/relocation_journal.json");
    const QString first_root = QDir(inst.setting("all_data_folder")).canonicalPath();

    // The folder nothing can be written to: a read-only mount for the
    // superuser (whom modes do not stop), its mode for anyone else.
    const QString locked = inst.root + QStringLiteral("/read-only place");
    ASSERT_TRUE(QDir().mkpath(locked));
    const QByteArray locked_path = QFile::encodeName(locked);
    bool locked_mounted = false;
    if (::geteuid() == 0)
        locked_mounted = ::mount(locked_path.constData(), locked_path.constData(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, locked_path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    else
        ::chmod(locked_path.constData(), 0555);
    const auto unlock = qScopeGuard([&] {
        if (locked_mounted)
            ::umount2(locked_path.constData(), MNT_DETACH);
        ::chmod(locked_path.constData(), 0755);
    });
    // Another disk: a file system of its own, so that the move copies and
    // the originals stay in place until its clean-up.
    const QString disk = inst.root + QStringLiteral("/other disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    const bool disk_mounted = ::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=1g") == 0;
    ASSERT_TRUE(disk_mounted) << "no second file system for the move: " << std::strerror(errno);
    // Gone with the journey, however it ends: the journey moves the library
    // off it again before its end, and a mount left behind would outlive the
    // suite's folders.
    const auto unmount_disk = qScopeGuard([&] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); });
    const QString on_disk = disk + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkpath(on_disk)); // an empty folder, made as a user makes one

    // The old index folder fails its looks while the move's journal says it
    // is cleaning up.
    auto p = std::make_unique<ProgramSession>(inst, suite().display());
    p->add_environment(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORIVENTA_FAILING_DISK));
    p->add_environment(QStringLiteral("ORIVENTA_TEST_FAILING_FOLDER"), first_root + QStringLiteral("/index"));
    p->add_environment(QStringLiteral("ORIVENTA_TEST_FAILING_WHILE"), journal);
    p->add_environment(QStringLiteral("ORIVENTA_TEST_FAILING_TEXT"), QStringLiteral("\"state\": \"cleaning\""));
    // A sanitizer build's runtime must come first among the libraries;
    // this one, which only forwards, may come before it.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    p->add_environment(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    ASSERT_TRUE(p->start()) << p->error().toStdString();
    ASSERT_TRUE(p->wait_ready()) << p->error().toStdString();
    ASSERT_TRUE(open_settings_window(*p, QStringLiteral("j7_1")));
    ASSERT_TRUE(p->click_text(QStringLiteral("文件管理"), QStringLiteral("j7_2_settings"), 20000))
        << "the settings window did not open at its sections";
    const auto choose = [&](const QString& folder, const QString& shot) {
        if (!p->click_text(QStringLiteral("更改目录"), shot))
            return false;
        QThread::msleep(1500);
        p->screenshot(shot + QStringLiteral("_chooser"));
        p->key(QStringLiteral("ctrl+a"));
        // With the separator at its end the chooser completes inside the
        // empty folder, so no completion list is open to take the Return.
        p->type(folder + QLatin1Char('/'));
        p->key(QStringLiteral("Return"));
        return true;
    };

    // The folder that cannot be written to is refused with its reason, and
    // the move is never asked for.
    ASSERT_TRUE(choose(locked, QStringLiteral("j7_3_read_only"))) << "no button to move the data";
    ASSERT_TRUE(p->wait_for_text(QStringLiteral("无法写入所选文件夹"), QStringLiteral("j7_4_refused"), 20000))
        << "a folder that cannot be written to was not refused before the question";
    EXPECT_TRUE(p->read_window(QStringLiteral("j7_4_refused_reason"))
                    .contains(locked_mounted ? QStringLiteral("只读的文件系统") : QStringLiteral("没有访问权限")))
        << "the refusal does not say why";
    EXPECT_FALSE(p->read_window(QStringLiteral("j7_4_no_question")).contains(QStringLiteral("是否切换到新的文件夹")))
        << "the move was asked for";
    ASSERT_TRUE(click_text_with(*p, QStringLiteral("无法写入所选文件夹"), QStringLiteral("确定"), QStringLiteral("j7_5_refused_box")));
    EXPECT_EQ(QDir(inst.setting("all_data_folder")).canonicalPath(), first_root);
    EXPECT_TRUE(QDir(locked).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

    // The move to the other disk: it ends done, the clean-up of the old index
    // folder left for later.
    ASSERT_TRUE(choose(on_disk, QStringLiteral("j7_6_other_disk")));
    ASSERT_TRUE(click_text_with(*p, QStringLiteral("是否切换到新的文件夹"), QStringLiteral("确定"),
                                QStringLiteral("j7_7_question")))
        << "the move was not asked for with 确定";
    QElapsedTimer clock;
    clock.start();
    while (inst.setting("all_data_folder") != on_disk && clock.elapsed() < scaled_ms(120000))
        QThread::msleep(300);
    ASSERT_EQ(inst.setting("all_data_folder"), on_disk) << "the move did not end";
    EXPECT_TRUE(p->wait_for_text(QStringLiteral("otherdisk/data/index"), QStringLiteral("j7_8_moved"), 20000))
        << "the settings window does not show the new place";
    EXPECT_FALSE(p->read_window(QStringLiteral("j7_8_no_failure")).contains(QStringLiteral("迁移失败")));
    QFile kept(journal);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "the move's clean-up was not cut short";
    EXPECT_TRUE(kept.readAll().contains("\"state\": \"cleaning\""));
    kept.close();
    EXPECT_TRUE(QFileInfo::exists(first_root + QStringLiteral("/index/img.db"))) << "the original went unlooked at";
    close_settings_window(*p, QStringLiteral("j7_9_settings_closed"));
    // The library at work in its new place.
    const QString added = inst.root + QStringLiteral("/meadows");
    ASSERT_TRUE(write_picture(added + QStringLiteral("/meadow.png"), QSize(320, 240), QColor(60, 160, 60)));
    ASSERT_TRUE(add_folder_through_wizard(*p, added, QStringLiteral("j7_10_added")));
    ASSERT_TRUE(wait_until([&] { return folder_complete(added); }, 180000)) << "the added folder was not imported";
    ASSERT_TRUE(wait_for_scans_to_end(*p, QStringLiteral("j7_10_added_done"), 60000));
    close_program(*p);
    const LibraryPlace used = library_place();

    // The next start finishes the clean-up, tells once and goes on.
    {
        ProgramSession told(inst, suite().display());
        ASSERT_TRUE(told.start()) << told.error().toStdString();
        ASSERT_TRUE(click_text_with(told, QStringLiteral("清理已完成"), QStringLiteral("确定"), QStringLiteral("j7_11_told"),
                                    60000))
            << "the start did not say the move's clean-up was completed: " << told.output().toStdString()
            << told.errors().toStdString();
        ASSERT_TRUE(told.wait_ready()) << told.error().toStdString();
        EXPECT_FALSE(QFileInfo::exists(journal)) << "the journal is left";
        EXPECT_EQ(inst.setting("all_data_folder"), on_disk);
        const LibraryPlace now = library_place();
        EXPECT_EQ(now.folders, used.folders);
        EXPECT_EQ(now.files, used.files);
        EXPECT_EQ(now.thumbnails, used.thumbnails);
        EXPECT_EQ(now.index_files, used.index_files);
        EXPECT_TRUE(now.folder_names.contains(QFileInfo(added).fileName()));
        // At the old place only what differs from its copy now stays, each
        // named to the user.
        QFile log(inst.install + QStringLiteral("/logs/mylog.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QString all = QString::fromUtf8(log.readAll());
        const QString told_line = all.mid(all.lastIndexOf(QStringLiteral("data relocation: told: ")));
        QDirIterator left(first_root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (left.hasNext()) {
            const QString file = left.next();
            EXPECT_TRUE(told_line.contains(file)) << file.toStdString() << " stays unnamed: " << told_line.toStdString();
            QFile a(file), b(on_disk + QLatin1Char('/') + QDir(first_root).relativeFilePath(file));
            EXPECT_FALSE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll())
                << file.toStdString() << " is a twin of its copy and stays";
        }
        close_program(told);
    }
    {
        auto quiet = start_program();
        ASSERT_TRUE(quiet->running());
        EXPECT_FALSE(quiet->read_window(QStringLiteral("j7_12_quiet")).contains(QStringLiteral("迁移")))
            << "told again";
        close_program(*quiet);
    }

    // Back onto this disk.
    const LibraryPlace before = library_place();
    const QString old_root = inst.setting("all_data_folder");
    const QString new_root = inst.root + QStringLiteral("/moved data");
    ASSERT_TRUE(QDir().mkpath(new_root)); // an empty folder, made as a user makes one

    p = start_program();
    ASSERT_TRUE(p->running());
    ASSERT_TRUE(open_settings_window(*p, QStringLiteral("j7_13")));
    ASSERT_TRUE(p->click_text(QStringLiteral("文件管理"), QStringLiteral("j7_14_settings"), 20000))
        << "the settings window did not open at its sections";
    ASSERT_TRUE(choose(new_root, QStringLiteral("j7_15_folders"))) << "no button to move the data";
    // The program's own box, in the program's language.
    ASSERT_TRUE(click_text_with(*p, QStringLiteral("是否切换到新的文件夹"), QStringLiteral("确定"),
                                QStringLiteral("j7_16_question")))
        << "the move was not asked for with 确定";
    // The move ends with the settings naming the new place; the window's
    // fields follow.
    clock.restart();
    while (inst.setting("all_data_folder") != new_root && clock.elapsed() < scaled_ms(120000))
        QThread::msleep(300);
    ASSERT_EQ(inst.setting("all_data_folder"), new_root) << "the move did not end";
    EXPECT_TRUE(p->wait_for_text(QStringLiteral("moved data/index"), QStringLiteral("j7_17_moved"), 20000))
        << "the settings window does not show the new place";
    close_settings_window(*p, QStringLiteral("j7_18_settings_closed"));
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
    const QString shown = again->read_window(QStringLiteral("j7_19_restarted"));
    for (const QString& folder : before.folder_names)
        EXPECT_TRUE(shown.contains(folder)) << "the tree lacks " << folder.toStdString() << ": " << shown.toStdString();
    const QString picture = stored_picture_name();
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_TRUE(search_finds_file(*again, picture, QStringLiteral("j7_20_search")))
        << "a search at the new place does not find a picture";
    close_program(*again);
    EXPECT_EQ(library_place().files, before.files);
    EXPECT_TRUE(folder_unused(old_root)) << "the old place is still written to";
    EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old place was made again";
}

// The middle of the screen a shot shows.
QPoint suite_screen_centre(const QImage& shot)
{
    return shot.isNull() ? QPoint(800, 500) : shot.rect().center();
}

// Whether someone holds the flock() lock of the file at `path` now. The
// journey looks at the program from outside, with the system's own calls.
bool lock_held(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// 8. A second start while the first runs says so and exits with 1; closing
// the window ends every worker process, and a start while the closed program
// still ends shows within a second what it waits for, waits for it and then
// opens its window.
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
    while (!told && second.running() && clock.elapsed() < scaled_ms(30000)) {
        told = second.read_window(QStringLiteral("j8_second_start"), &lines).contains(QStringLiteral("软件已经打开"));
        if (!told)
            QThread::msleep(300);
    }
    EXPECT_TRUE(told) << "the second start said nothing";
    // Qt's standard button speaks the program's language.
    EXPECT_TRUE(second.click_text(QStringLiteral("确定"), QStringLiteral("j8_second_start_box")))
        << "the box has no 确定 button";
    clock.restart();
    while (second.running() && clock.elapsed() < scaled_ms(20000))
        QThread::msleep(100);
    ASSERT_FALSE(second.running()) << "the second start did not end once its box was closed";
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_TRUE(first->running()) << "the first program is not disturbed";

    // Closed, the window goes at once while the program still ends its
    // workers. A start in that time (the first is held there, as a slow end
    // keeps it) waits for it, says nothing about a window that is gone, and
    // opens its own window once the first has ended.
    first->screenshot(QStringLiteral("j8_before_close"));
    const std::set<qint64> first_workers = first->workers();
    first->click_close();
    // Held as soon as it says that it ends (the lock a start looks at).
    const QString ending_lock = suite().installation().root + QStringLiteral("/run/MyUniqueAppMutexQuenRa.ending");
    bool held = false;
    clock.restart();
    while (!held && first->running() && clock.elapsed() < scaled_ms(30000)) {
        if (lock_held(ending_lock))
            held = ::kill(pid_t(first->pid()), SIGSTOP) == 0;
        else
            QThread::usleep(500);
    }
    const auto resume = qScopeGuard([&] { ::kill(pid_t(first->pid()), SIGCONT); });
    ASSERT_TRUE(held) << "the closed program never said that it ends";
    ASSERT_TRUE(first->running());
    EXPECT_FALSE(first->window_mapped()) << "the window still stands while the program ends";
    ProgramSession again(suite().installation(), suite().display());
    ASSERT_TRUE(again.start());
    // Within a second of the start a person sees that the program starts and
    // what it waits for. The screen is taken as fast as it can be, the
    // shots read afterwards; a shot counts from the moment it was done.
    QElapsedTimer since_start;
    since_start.start();
    std::vector<std::pair<qint64, QImage>> shots;
    while (since_start.elapsed() < scaled_ms(2000)) {
        QImage shot = again.screenshot(QStringLiteral("j8_start_waits"));
        shots.emplace_back(since_start.elapsed(), std::move(shot));
    }
    const QRect middle(suite_screen_centre(shots.front().second) - QPoint(400, 200), QSize(800, 400));
    std::optional<std::pair<qint64, QImage>> seen;
    QString read;
    for (const auto& shot : shots) {
        read = ProgramSession::read_region_of(shot.second, middle);
        if (read.contains(QStringLiteral("等待上次打开的程序完全关闭")) && read.contains(QStringLiteral("正在启动"))) {
            seen = shot;
            break;
        }
    }
    ASSERT_TRUE(seen) << "in two seconds the start showed nothing of what it waits for; it read: " << read.toStdString();
    seen->second.save(suite().installation().artifacts + QStringLiteral("/j8_start_waits.png"));
    RecordProperty("start_note_shown_ms", int(seen->first));
    std::printf("J8: the start's note was on the screen %lld ms after the start\n", static_cast<long long>(seen->first));
    EXPECT_LE(seen->first, scaled_ms(1000)) << "the note showed " << seen->first << " ms after the start";
    // The start has come to the single-instance lock (its scaling line comes
    // just before it) and is not turned away.
    ASSERT_TRUE(again.wait_for_output("Set QT_FONT_DPI to ")) << again.output().toStdString();
    ASSERT_FALSE(again.wait_for_output("\n183\n", 5000))
        << "the start said the program is open while its window was gone: " << again.output().toStdString();
    EXPECT_TRUE(again.running());
    EXPECT_FALSE(again.read_window(QStringLiteral("j8_start_while_ending")).contains(QStringLiteral("软件已经打开")))
        << "a box says the program is open while no window of it stands";

    ::kill(pid_t(first->pid()), SIGCONT);
    ASSERT_TRUE(first->wait_ended()) << "the first program did not end after its window was closed";
    EXPECT_EQ(first->exit_code(), 0);
    clock.restart();
    for (const qint64 pid : first_workers) {
        while (process_alive(pid) && clock.elapsed() < scaled_ms(5000))
            QThread::msleep(50);
        EXPECT_FALSE(process_alive(pid)) << "process " << pid << " outlived the program";
    }
    ASSERT_TRUE(again.wait_ready()) << again.error().toStdString();
    EXPECT_TRUE(again.output().split('\n').contains("0")) << "the new start does not hold the lock: "
                                                          << again.output().toStdString();
    EXPECT_TRUE(again.window_mapped());
    const QString shown = again.read_window(QStringLiteral("j8_started_again"));
    EXPECT_FALSE(shown.contains(QStringLiteral("软件已经打开"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("等待上次打开的程序"))) << "the note stays over the window: " << shown.toStdString();
    close_program(again);
}

} // namespace
} // namespace acceptance
