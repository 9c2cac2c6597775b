/*
 * Drives the running program through its screen and then checks what it left on disk, for tests
 * that stop, close or restart it during an import. The screen steps click by recognised text or by
 * fixed offsets from the window, and poll until a scaled time limit ends. The process steps walk
 * /proc to find workers below the program's pid; a watcher thread can freeze one loader so that a
 * scan stays unfinished for as long as the test needs. The library steps read the database, index
 * files and thumbnails directly, with the folder id linking the three.
 */
#include "restart_steps.h"
#include "library_steps.h"

#include "suite.h"

#include "library_invariants.h"
#include "time_scale.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

namespace acceptance {

// Clicks `text` only on a screen that also holds `shown`, so a button is not pressed before the
// state it depends on is visible. Both come from the same screenshot, so the click goes to the
// place just read.
bool click_text_with(ProgramSession& p, const QString& shown, const QString& text, const QString& shot, int timeout_ms)
{
    const QString wanted_shown = QString(shown).remove(QLatin1Char(' '));
    const QString wanted = QString(text).remove(QLatin1Char(' '));
    QElapsedTimer clock;
    clock.start();
    // The test stands at the end of the loop, so even a timeout of 0 gives the screen one look.
    do {
        std::vector<ScreenLine> lines;
        if (p.read_window(shot, &lines).contains(wanted_shown, Qt::CaseInsensitive))
            for (const ScreenLine& l : lines)
                if (QString(l.text).remove(QLatin1Char(' ')).contains(wanted, Qt::CaseInsensitive)) {
                    p.click(l.box.center());
                    return true;
                }
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return false;
}

// Returns the paths written, in order. An empty list means a picture could not be saved; those
// saved before it stay on disk.
QStringList make_large_folder(const QString& folder, int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        // A sky, a ground and a few shapes: each picture different, as a
        // camera's would be, and cheap to make.
        QImage img(320, 240, QImage::Format_RGB888);
        // 37 and 360 share no factor, so a sky hue returns only after 360 pictures. Picture 10
        // gets hue 370 % 360 = 10, ground starting at 150 + 3 * 5 = 165, and the path
        // part2/shot_0010.jpg.
        const int hue = (i * 37) % 360;
        img.fill(QColor::fromHsv(hue, 90, 230));
        QPainter paint(&img);
        paint.setPen(Qt::NoPen);
        paint.setBrush(QColor::fromHsv((hue + 120) % 360, 160, 120));
        paint.drawRect(0, 150 + (i % 7) * 5, 320, 100);
        for (int k = 0; k < 5; ++k) {
            paint.setBrush(QColor::fromHsv((hue + 40 * k) % 360, 200, 60 + 30 * k));
            paint.drawEllipse(QPoint(30 + 60 * k, 60 + ((i + k) * 53) % 100), 10 + (i + k) % 15, 12);
        }
        // The painter has to let go of the image before it is saved.
        paint.end();
        // The number runs on across the four subfolders, so file names differ even between them.
        const QString path = QStringLiteral("%1/part%2/shot_%3.jpg").arg(folder).arg(i % 4).arg(i, 4, 10, QLatin1Char('0'));
        QDir().mkpath(QFileInfo(path).path());
        if (!img.save(path, "JPG", 85))
            return {};
        paths << path;
    }
    return paths;
}

// Give `folder` without a trailing slash: its last part is the name looked for in the list at the
// end, and with a slash that name would be empty and match any screen. True means the start button
// was clicked, not that a scan has begun.
bool add_folder_through_wizard(ProgramSession& p, const QString& folder, const QString& shot)
{
    if (!p.click_text(QStringLiteral("添加文件夹"), shot + QStringLiteral("_0_library"), 20000))
        return false;
    // The wizard opens at the page it was left on; earlier pages hold "next"
    // back for a few seconds, so it is pressed until the folder page shows.
    QElapsedTimer clock;
    clock.start();
    bool at_folders = false;
    while (!at_folders && clock.elapsed() < scaled_ms(90000)) {
        const QString shown = p.read_window(shot + QStringLiteral("_1_wizard"));
        at_folders = shown.contains(QStringLiteral("请选择您需要识别的图片文件夹"));
        if (at_folders)
            break;
        // The result is ignored on purpose: a failed press just leads to another look at the page,
        // until the 90 seconds are used up.
        click_wizard_next(p, shot + QStringLiteral("_1_wizard_next"), 3000);
        QThread::msleep(1500);
    }
    if (!at_folders)
        return false;
    if (!p.click_text(QStringLiteral("添加图片文件夹"), shot + QStringLiteral("_2_wizard_folders")))
        return false;
    // Qt's own folder chooser: the path typed as a person would.
    QThread::msleep(1500);
    p.screenshot(shot + QStringLiteral("_3_folder_chooser"));
    p.key(QStringLiteral("ctrl+a"));
    p.type(folder);
    p.key(QStringLiteral("Return"));
    // The chosen folder listed, the import is started.
    return click_text_with(p, QFileInfo(folder).fileName(), QStringLiteral("点击开始识别图片"),
                           shot + QStringLiteral("_4_folder_chosen"), 15000);
}

namespace {

// The program's processes started as worker `role` that run now.
std::vector<qint64> worker_processes(qint64 program_pid, const QString& role)
{
    std::vector<qint64> found;
    for (const qint64 pid : descendants(program_pid)) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        // The role must equal one whole argument, so "scan" does not match a path or a longer word
        // containing it. The process may end while its command line is being read, hence the check
        // that it is alive comes last.
        if (cmd.readAll().split('\0').contains(role.toUtf8()) && process_alive(pid))
            found.push_back(pid);
    }
    return found;
}

} // namespace

// With several such workers running, this is the first one in the order `descendants` gives.
std::optional<qint64> worker_process(qint64 program_pid, const QString& role)
{
    const std::vector<qint64> found = worker_processes(program_pid, role);
    return found.empty() ? std::nullopt : std::optional<qint64>(found.front());
}

namespace {

// A small /proc file read whole with plain system calls: the loaders'
// watcher looks at every process each millisecond, and a loader of a small
// folder may live only a few dozen of them.
std::string read_proc(qint64 pid, const char* what)
{
    // The longest path, with a 20-character number and "/cmdline", takes well under 64 bytes. A
    // process that has gone gives an empty string, which the callers read as no parent and no
    // role.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/%s", static_cast<long long>(pid), what);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// The parent's pid from a /proc/<pid>/stat line ("pid (name) S ppid ..."),
// -1 when there is none.
qint64 parent_in_stat(const std::string& stat)
{
    // The last parenthesis is searched for because a process name may itself contain some. From
    // it, one blank, the state letter and another blank lead to the parent at offset 4: "42 (a) b)
    // S 7 1" gives 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return -1;
    return std::strtoll(stat.c_str() + close + 4, nullptr, 10);
}

// /proc separates arguments with NUL bytes. Each is compared whole, so a role that is merely part
// of another argument does not count.
bool runs_role(const std::string& cmdline, const char* role)
{
    size_t from = 0;
    while (from < cmdline.size()) {
        const size_t to = cmdline.find('\0', from);
        const size_t len = (to == std::string::npos ? cmdline.size() : to) - from;
        if (cmdline.compare(from, len, role) == 0)
            return true;
        if (to == std::string::npos)
            break;
        from = to + 1;
    }
    return false;
}

} // namespace

// Starts the watcher, which looks through /proc until it has seen one loader really stopped, then
// ends. Later loaders run freely. `lock_` guards what the test's thread reads meanwhile: `held_`,
// `seen_` and `stopped_one_`.
HeldLoaders::HeldLoaders(qint64 program_pid)
{
    watcher_ = std::thread([this, program_pid] {
        // Each process's parent, read once when the process is first seen
        // (a process forked by the scan names the scan's command line until
        // its exec, so the command line is read again on every look).
        std::unordered_map<qint64, qint64> parent;
        // The command line each of the program's processes was last seen
        // with: the list of what was seen changes only when it does.
        std::unordered_map<qint64, std::string> last_cmdline;
        while (!done_.load()) {
            std::unordered_map<qint64, qint64> now;
            if (DIR* proc = ::opendir("/proc")) {
                while (const dirent* entry = ::readdir(proc)) {
                    char* end = nullptr;
                    const long long pid = std::strtoll(entry->d_name, &end, 10);
                    if (pid <= 0 || !end || *end)
                        continue;
                    const auto known = parent.find(pid);
                    now[pid] = known != parent.end() ? known->second : parent_in_stat(read_proc(pid, "stat"));
                }
                ::closedir(proc);
            }
            // Replacing the whole map forgets the processes that have ended, so a pid reused after
            // that gets its parent read afresh.
            parent = std::move(now);
            for (const auto& [pid, up_first] : parent) {
                qint64 up = up_first;
                // Climbs from parent to parent until it meets the program. With program 100, scan
                // 120 and loader 130, the loader starts at 120 and reaches 100 in one step. The
                // limit of 16 ends the climb even if stale entries form a circle.
                for (int depth = 0; depth < 16 && up > 1 && up != program_pid; ++depth) {
                    const auto next = parent.find(up);
                    up = next == parent.end() ? -1 : next->second;
                }
                if (up != program_pid)
                    continue;
                const std::string cmdline = read_proc(pid, "cmdline");
                const bool loader = runs_role(cmdline, "image_loader");
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    const auto last = last_cmdline.find(pid);
                    // At most 40 processes are recorded, to keep a failure's message readable; one
                    // already listed is still updated when its command line changes, as after an
                    // exec.
                    if ((last == last_cmdline.end() || last->second != cmdline) && (seen_.size() < 40 || seen_.count(pid))) {
                        last_cmdline[pid] = cmdline;
                        seen_[pid] = QString::fromLocal8Bit(QByteArray::fromStdString(cmdline).replace('\0', ' ')).trimmed()
                                     + QStringLiteral(" (%1)").arg(QLatin1Char(process_state(pid)));
                    }
                    // A failed signal mostly means the loader ended first, so the watch goes on
                    // with the next process. One already signalled is not signalled again.
                    if (!loader || held_.count(pid) || ::kill(pid_t(pid), SIGSTOP) != 0)
                        continue;
                    held_.insert(pid);
                }
                // Stopped before it ended: the scan waits on it from now on.
                QElapsedTimer settle;
                settle.start();
                char state = process_state(pid);
                // SIGSTOP takes effect a little after `kill` returns, so success is reported only
                // once the state shows it. A loader that ended instead leaves the loop early and
                // the search continues.
                while (state != 'T' && state != 't' && state != 0 && state != 'Z' && settle.elapsed() < 2000) {
                    QThread::msleep(2);
                    state = process_state(pid);
                }
                if (state == 'T' || state == 't') {
                    std::lock_guard<std::mutex> hold(lock_);
                    stopped_one_ = true;
                    changed_.notify_all();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// The thread must be joined before `held_` is read here without the lock. The join can take up to
// about two seconds if the watcher is just waiting for a loader to stop.
HeldLoaders::~HeldLoaders()
{
    done_ = true;
    watcher_.join();
    // Nothing the test stopped stays stopped: a loader the program has not
    // ended goes on (and is ended with its scan).
    for (const qint64 pid : held_)
        if (process_state(pid) == 'T')
            ::kill(pid_t(pid), SIGCONT);
}

// Returns at once if a loader was stopped before the call, since the flag is tested before any
// waiting and stays set.
bool HeldLoaders::held(int timeout_ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(scaled_ms(timeout_ms)), [this] { return stopped_one_; });
}

QString HeldLoaders::seen() const
{
    std::lock_guard<std::mutex> hold(lock_);
    QStringList lines;
    for (const auto& [pid, command] : seen_)
        lines << QStringLiteral("%1: %2%3").arg(pid).arg(command, held_.count(pid) ? QStringLiteral(", stopped") : QString());
    return lines.join(QLatin1Char('\n'));
}

// True means no scan ran for a while, not that one ever did.
bool wait_for_scans_to_end(ProgramSession& p, const QString& shot, int timeout_ms)
{
    QElapsedTimer clock, idle;
    clock.start();
    idle.start();
    bool seen = false;
    while (clock.elapsed() < scaled_ms(timeout_ms)) {
        if (worker_process(p.pid(), QStringLiteral("scan"))) {
            seen = true;
            // Before the first scan is seen it gets 8 seconds to appear; afterwards 3 quiet
            // seconds suffice, which bridges the gap between two scans. Unscaled, a scan seen from
            // second 2 to 10 gives true at about second 13, and none at all gives true after 8.
            idle.restart();
        } else if (idle.elapsed() > scaled_ms(seen ? 3000 : 8000)) {
            p.screenshot(shot);
            return true;
        }
        QThread::msleep(200);
    }
    p.screenshot(shot);
    return false;
}

// The path must be spelled exactly as stored. Quotes in it are doubled because it is placed inside
// the SQL text.
std::optional<qint64> stored_folder_id(const QString& folder_path)
{
    const long long id = Suite::get().count(QStringLiteral("SELECT folder_id FROM FolderBase WHERE folder_path = '%1'")
                                                .arg(QString(folder_path).replace(QLatin1Char('\''), QStringLiteral("''"))));
    if (id <= 0)
        return std::nullopt;
    return id;
}

namespace {

// Where the thumbnail of `file` lies (the test's names are short, so the
// name is kept whole).
QString thumbnail_path(qint64 id, const QString& folder_path, const QString& file)
{
    // `file` must lie below `folder_path`, given without a trailing slash, since the cut drops
    // that length plus one separator. For folder 7 at /a/pics, /a/pics/part1/x.png becomes
    // 7/part1/x.png.jpg: the picture's own suffix stays.
    return QStringLiteral("%1/%2/%3.jpg")
        .arg(Suite::get().installation().setting("thumbnail_folder"))
        .arg(id)
        .arg(file.mid(folder_path.size() + 1));
}

} // namespace

void expect_sound_folder(const QString& folder_path, const QStringList& files, bool final_round)
{
    const auto id = stored_folder_id(folder_path);
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(id) << "the folder is not stored: " << folder_path.toStdString();
    const Installation& inst = Suite::get().installation();
    const auto stored = library_invariants::read_stored_folder(
        inst.database(), inst.setting("data_index_folder") + QStringLiteral("/%1.index").arg(*id), *id);
    library_invariants::expect_sound(
        stored, folder_path, files, [&](const QString& file) { return thumbnail_path(*id, folder_path, file); },
        final_round);
}

// A folder without a thumbnail directory counts as 0, and files with another ending, or .JPG in
// capitals, are left out.
int thumbnails_of(qint64 id)
{
    int n = 0;
    QDirIterator it(QStringLiteral("%1/%2").arg(Suite::get().installation().setting("thumbnail_folder")).arg(id),
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        n += it.fileName().endsWith(QStringLiteral(".jpg")) ? 1 : 0;
    }
    return n;
}

} // namespace acceptance

namespace acceptance {

namespace {

// Every library folder as stored: id and path (read-only).
std::vector<std::pair<qint64, QString>> stored_folders()
{
    std::vector<std::pair<qint64, QString>> out;
    const QString db = Suite::get().installation().database();
    if (!QFile::exists(db))
        return out;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The program may be writing at the same time; a locked database is retried for up to 5
        // seconds instead of failing at once.
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT folder_id, folder_path FROM FolderBase ORDER BY folder_id", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.emplace_back(sqlite3_column_int64(st, 0),
                                 QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
        sqlite3_finalize(st);
    }
    // SQLite wants the handle closed even when opening failed, so this stands outside the branch.
    sqlite3_close(handle);
    return out;
}

} // namespace

// Takes a snapshot of the library's contents. Names are listed by folder id, so two snapshots of
// an unchanged library come out in the same order.
LibraryPlace library_place()
{
    const Installation& inst = Suite::get().installation();
    LibraryPlace place;
    place.folders = Suite::get().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase"));
    place.files = Suite::get().count(QStringLiteral("SELECT COUNT(*) FROM FileBase"));
    QDirIterator it(inst.setting("thumbnail_folder"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++place.thumbnails;
    }
    for (const auto& [id, path] : stored_folders()) {
        const QString name = QString::number(id) + QStringLiteral(".index");
        // An index file is listed only if it exists, so `index_files` can be shorter than
        // `folder_names`.
        if (QFileInfo::exists(inst.setting("data_index_folder") + QLatin1Char('/') + name))
            place.index_files << name;
        place.folder_names << QFileInfo(path).fileName();
    }
    return place;
}

bool open_settings_window(ProgramSession& p, const QString& shot)
{
    // The title bar's menu button stands left of minimise, maximise and
    // close, 32 pixels apart.
    const QRect r = p.window_rect();
    if (!r.isValid())
        return false;
    // Close is centred 35 pixels from the right edge and the menu three buttons further left, at
    // 131 pixels. For a window whose right edge is at 999, the click lands at x = 868.
    p.click(QPoint(r.right() - 35 - 3 * 32, r.top() + 38));
    return p.click_text(QStringLiteral("设置"), shot + QStringLiteral("_menu"), 15000);
}

void close_settings_window(ProgramSession& p, const QString& shot)
{
    p.key(QStringLiteral("Escape"));
    // Gives the window time to vanish, so the screenshot shows what lies behind it.
    QThread::msleep(800);
    p.screenshot(shot);
}

// Picks the lowest file id that qualifies, so the choice repeats as long as the library is
// unchanged. GLOB heeds letter case: the name must begin with a lower-case letter. Empty when no
// row fits or the database cannot be read.
QString stored_picture_name()
{
    const QString db = Suite::get().installation().database();
    QString name;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle,
                               "SELECT file_name FROM FileBase WHERE status = 0 AND frame_second IS NULL "
                               "AND file_name GLOB '[a-z]*' ORDER BY file_id LIMIT 1",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return name;
}

bool search_finds_file(ProgramSession& p, const QString& name, const QString& shot)
{
    // The search box's mode menu: the file-name search.
    if (!p.click_text(QStringLiteral("描述搜图"), shot + QStringLiteral("_1_mode"), 10000) ||
        !p.click_text(QStringLiteral("文件名搜图"), shot + QStringLiteral("_2_menu"), 10000) ||
        !p.click_text(QStringLiteral("请输入该图片的文件名"), shot + QStringLiteral("_3_box"), 10000))
        return false;
    // Only the last suffix is dropped: "a.b.jpg" is searched for as "a.b".
    const QString stem = QFileInfo(name).completeBaseName();
    p.type(stem);
    p.key(QStringLiteral("Return"));
    // The result page counts its hits at the bottom ("<n> 张图片").
    const QRegularExpression hits(QStringLiteral("(\\d+)张图片"));
    QElapsedTimer clock;
    clock.start();
    int found = 0;
    std::vector<ScreenLine> lines;
    // A count of 0 is treated like no count yet, because the results may still be loading; a
    // search without hits therefore uses the full time.
    while (clock.elapsed() < scaled_ms(30000) && found == 0) {
        const QRegularExpressionMatch m = hits.match(p.read_window(shot + QStringLiteral("_4_results"), &lines));
        found = m.hasMatch() ? m.captured(1).toInt() : 0;
        if (found == 0)
            QThread::msleep(1000);
    }
    if (found == 0)
        return false;
    // The first hit opened: its details show the file's name (below the
    // title bar's search box, which holds the typed name too).
    const QRect r = p.window_rect();
    p.click(QPoint(r.left() + 100, r.top() + 170));
    QThread::msleep(1500);
    p.read_window(shot + QStringLiteral("_5_details"), &lines);
    for (const ScreenLine& l : lines)
        if (l.box.left() > r.right() - 300 && l.box.top() > r.top() + 70 &&
            QString(l.text).remove(QLatin1Char(' ')).contains(QString(stem).remove(QLatin1Char(' ')), Qt::CaseInsensitive))
            return true;
    return false;
}

// Hidden and system files count as use, at any depth. Empty subfolders do not, and a folder that
// does not exist is unused too.
bool folder_unused(const QString& folder)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return !it.hasNext();
}

} // namespace acceptance
