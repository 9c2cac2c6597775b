#include "data_relocation.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace relocation {

namespace {

constexpr const char* kTmpSuffix = ".oriventa-relocating";

QString q(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

fs::path native(const QString& s)
{
    return fs::path(s.toStdString());
}

fs::path canonical_of(const QString& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(native(path), ec);
    if (ec)
        return native(path).lexically_normal();
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec)
        return p.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    std::string text = c.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

std::string errno_text(int err)
{
    return std::error_code(err, std::generic_category()).message();
}

struct Entry {
    fs::path rel;
    enum Kind { Dir, File, Link } kind = File;
    std::uintmax_t size = 0;
};

bool lexists(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool fsync_path(const fs::path& p, bool directory)
{
    const int fd = ::open(p.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Copies `from` to `to` (through a temporary name beside it), synced and
// checked by size; the original stays. "" or the reason.
std::string copy_one(const fs::path& from, const fs::path& to)
{
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno_text(errno);
    const fs::path tmp = to.string() + kTmpSuffix;
    ::unlink(tmp.c_str());
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(from.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno_text(errno);
        const std::string target(buffer.data(), static_cast<std::size_t>(n));
        if (::symlink(target.c_str(), tmp.c_str()) != 0)
            return errno_text(errno);
    } else if (S_ISREG(st.st_mode)) {
        const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return errno_text(errno);
        const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            const int err = errno;
            ::close(in);
            return errno_text(err);
        }
        std::string error;
        std::vector<char> buffer(1 << 20);
        std::uintmax_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno_text(errno);
                break;
            }
            if (n == 0)
                break;
            ssize_t written = 0;
            while (written < n) {
                const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    error = errno_text(errno);
                    break;
                }
                written += w;
            }
            if (!error.empty())
                break;
            copied += static_cast<std::uintmax_t>(n);
        }
        if (error.empty() && ::fsync(out) != 0)
            error = errno_text(errno);
        if (error.empty()) {
            ::fchmod(out, st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out, times);
        }
        if (::close(out) != 0 && error.empty())
            error = errno_text(errno);
        ::close(in);
        if (error.empty() && copied != static_cast<std::uintmax_t>(st.st_size))
            error = "size differs after the copy";
        if (!error.empty()) {
            ::unlink(tmp.c_str());
            return error;
        }
    } else {
        return "not a regular file or link";
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    return {};
}

// Rename when the file system allows it, else copy (the original stays).
std::string move_one(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    if (errno != EXDEV)
        return errno_text(errno);
    return copy_one(from, to);
}

Json folders_json(const Folders& f)
{
    Json j = Json::object();
    j["all_data_folder"] = f.all_data_folder.toStdString();
    j["thumbnail_folder"] = f.thumbnail_folder.toStdString();
    j["data_index_folder"] = f.data_index_folder.toStdString();
    j["temp_folder"] = f.temp_folder.toStdString();
    return j;
}

Folders folders_from(const Json& j)
{
    const auto text = [&](const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_string() ? QString::fromStdString(j[key].get<std::string>())
                                                                       : QString();
    };
    return {text("all_data_folder"), text("thumbnail_folder"), text("data_index_folder"), text("temp_folder")};
}

bool write_journal(const Plan& plan, const char* state)
{
    Json j = Json::object();
    j["state"] = state;
    j["old_root"] = plan.old_root.toStdString();
    j["new_root"] = plan.new_root.toStdString();
    j["from"] = folders_json(plan.from);
    j["to"] = folders_json(plan.to);
    const std::string text = j.dump(4);
    QSaveFile out(journal_path());
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(text.data(), static_cast<qint64>(text.size()));
    return out.commit();
}

void remove_journal()
{
    QFile::remove(journal_path());
    fsync_path(native(QFileInfo(journal_path()).absolutePath()), true);
}

bool switch_settings(const Folders& to, const Hooks& hooks)
{
    if (hooks.write_settings)
        return hooks.write_settings(to);
    return SettingChangeValueFactory::create_setting_change_value().set_values(folders_json(to));
}

// True when `a` and `b` are the same kind of entry with the same content
// (a link: the same target; a file: the same bytes).
bool same_content(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0)
        return false;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
        return false;
    if (S_ISLNK(sa.st_mode)) {
        std::error_code ea, eb;
        const fs::path ta = fs::read_symlink(a, ea);
        const fs::path tb = fs::read_symlink(b, eb);
        return !ea && !eb && ta == tb;
    }
    if (!S_ISREG(sa.st_mode) || sa.st_size != sb.st_size)
        return false;
    const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return false;
    const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    const auto read_full = [](int fd, char* buffer, std::size_t size) -> ssize_t {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, buffer + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    std::vector<char> ba(1 << 20), bb(1 << 20);
    bool same = true;
    for (;;) {
        const ssize_t na = read_full(fa, ba.data(), ba.size());
        const ssize_t nb = read_full(fb, bb.data(), bb.size());
        if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            same = false;
            break;
        }
        if (na == 0)
            break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// A free name beside `path` for a file that must not be lost.
fs::path set_aside_name(const fs::path& path)
{
    for (int n = 0;; ++n) {
        const fs::path p = path.string() + ".oriventa-set-aside" + (n ? "-" + std::to_string(n) : std::string());
        if (!lexists(p))
            return p;
    }
}

bool same_device(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Moves `from` to `to`; a copy's source is removed once the copy is in place.
std::string move_away(const fs::path& from, const fs::path& to)
{
    std::string why = move_one(from, to);
    if (why.empty() && lexists(from))
        ::unlink(from.c_str());  // after a copy; nothing after a rename
    return why;
}

// Puts everything found under the new root back under the old root and
// removes the folders made there. A file whose old place is taken goes away
// only as a verified copy of what is there; otherwise neither is lost (see
// the header). Returns the files that could not go back.
QStringList roll_back(const fs::path& old_root, const fs::path& new_root,
                      const std::function<void(int)>& undone = {})
{
    QStringList failed;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(new_root, ec)))
        return failed;
    std::vector<fs::path> dirs;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(new_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st))
            dirs.push_back(it->path());
        else
            files.push_back(it->path());
    }
    if (ec)
        failed << QStringLiteral("%1: %2").arg(q(new_root), QString::fromStdString(ec.message()));
    int count = 0;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        if (name.size() > std::strlen(kTmpSuffix) && name.ends_with(kTmpSuffix)) {
            ::unlink(file.c_str());  // a copy cut short; its original never moved
            continue;
        }
        const fs::path back = old_root / file.lexically_relative(new_root);
        std::string why;
        if (!lexists(back)) {
            fs::create_directories(back.parent_path(), ec);
            why = move_away(file, back);
        } else if (same_content(file, back)) {
            ::unlink(file.c_str());  // a verified copy of the file in place
        } else if (same_device(file, back.parent_path())) {
            // Within one file system the move was a rename: this is the
            // original, and what took its place came later.
            const fs::path aside = set_aside_name(back);
            if (::rename(back.c_str(), aside.c_str()) != 0) {
                why = errno_text(errno);
            } else {
                logger().warning(QStringLiteral("relocation: %1 was written while the data moved; kept as %2")
                                     .arg(q(back), q(aside)));
                why = move_away(file, back);
            }
        } else {
            // Across file systems the original stayed in place and changed
            // after it was copied: the copy goes beside it.
            const fs::path aside = set_aside_name(back);
            why = move_away(file, aside);
            if (why.empty())
                logger().warning(QStringLiteral("relocation: %1 changed while the data moved; the copy made before is kept as %2")
                                     .arg(q(back), q(aside)));
        }
        if (!why.empty()) {
            failed << QStringLiteral("%1: %2").arg(q(file), QString::fromStdString(why));
            continue;
        }
        if (undone)
            undone(++count);
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& dir : dirs)
        ::rmdir(dir.c_str());
    fsync_path(old_root, true);
    return failed;
}

// Removes the folders of the tree at `root`, `root` included, that hold
// nothing (after the files moved away); anything else stays.
void remove_empty_tree(const fs::path& root)
{
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (fs::is_directory(it->symlink_status(ec)))
            dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& dir : dirs)
        ::rmdir(dir.c_str());  // fails, harmlessly, on a folder that is not empty
    ::rmdir(root.c_str());
    fsync_path(root.parent_path(), true);
}

// Deletes the originals that were copied; each only when its copy is in
// place with the same size.
void clean_old(const fs::path& old_root, const fs::path& new_root)
{
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(old_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!fs::is_directory(it->symlink_status(ec)))
            files.push_back(it->path());
    }
    for (const fs::path& file : files) {
        const fs::path copy = new_root / file.lexically_relative(old_root);
        struct stat a {}, b {};
        if (::lstat(file.c_str(), &a) != 0 || ::lstat(copy.c_str(), &b) != 0)
            continue;
        if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || (S_ISREG(a.st_mode) && a.st_size != b.st_size))
            continue;
        ::unlink(file.c_str());
    }
}

} // namespace

QString journal_path()
{
    const QString settings = SettingsManager::instance().settings_file();
    return QFileInfo(settings).absoluteDir().filePath(QStringLiteral("relocation_journal.json"));
}

int pool_size(int logical_processors)
{
    const int n = std::max(1, logical_processors);
    return n > 2 ? n / 2 : n;
}

bool is_folder_empty(const QString& folder)
{
    std::error_code ec;
    const fs::path p = native(folder);
    if (!fs::exists(fs::symlink_status(p, ec)))
        return true;
    fs::directory_iterator it(p, ec);
    if (ec)
        return false;
    return it == fs::directory_iterator();
}

QString prepare(const Folders& current, const QString& new_root, Plan* plan)
{
    if (current.all_data_folder.trimmed().isEmpty())
        return QStringLiteral("当前数据目录为空，无法迁移");
    if (new_root.trimmed().isEmpty())
        return QStringLiteral("请选择新的数据目录");
    const fs::path old_c = canonical_of(current.all_data_folder);
    std::error_code ec;
    if (!fs::is_directory(old_c, ec))
        return QStringLiteral("当前数据目录不存在：") + current.all_data_folder;
    const fs::path new_c = canonical_of(new_root);
    if (old_c == new_c)
        return QStringLiteral("新目录就是当前数据目录，请选择其他文件夹");
    if (inside(new_c, old_c))
        return QStringLiteral("新目录位于当前数据目录之内，请选择其他文件夹");
    if (inside(old_c, new_c))
        return QStringLiteral("当前数据目录位于新目录之内，请选择其他文件夹");
    Plan out;
    out.from = current;
    out.old_root = q(old_c);
    out.new_root = q(new_c);
    out.to.all_data_folder = q(new_c);
    const std::pair<const QString*, QString*> subs[] = {
        {&current.thumbnail_folder, &out.to.thumbnail_folder},
        {&current.data_index_folder, &out.to.data_index_folder},
        {&current.temp_folder, &out.to.temp_folder},
    };
    for (const auto& [from, to] : subs) {
        if (from->trimmed().isEmpty())
            return QStringLiteral("数据文件夹的设置为空，无法迁移");
        const fs::path c = canonical_of(*from);
        if (!inside(c, old_c))
            return QStringLiteral("数据文件夹不在数据目录之内，无法迁移：") + *from;
        const fs::path rel = c.lexically_relative(old_c);
        *to = q(rel.empty() || rel == "." ? new_c : (new_c / rel).lexically_normal());
    }
    const fs::file_status st = fs::status(new_c, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st))
            return QStringLiteral("所选路径不是文件夹：") + new_root;
        if (!is_folder_empty(q(new_c)))
            return QStringLiteral("这是非空文件夹，请选择空的文件夹");
    }
    if (plan)
        *plan = out;
    return {};
}

Result run(const Plan& plan, const Hooks& hooks)
{
    Result result;
    try {
        const fs::path old_root = native(plan.old_root);
        const fs::path new_root = native(plan.new_root);
        std::error_code ec;
        fs::create_directories(new_root, ec);
        if (ec) {
            result.error = QStringLiteral("无法创建新目录：") + plan.new_root + QStringLiteral(" ") +
                           QString::fromStdString(ec.message());
            return result;
        }
        if (!is_folder_empty(plan.new_root)) {
            result.error = QStringLiteral("这是非空文件夹，请选择空的文件夹");
            return result;
        }

        // The whole tree first: its size decides whether a copy fits, and a
        // folder that cannot be listed stops the relocation before anything
        // has moved.
        std::vector<Entry> entries;
        std::uintmax_t bytes = 0;
        fs::recursive_directory_iterator it(old_root, fs::directory_options::none, ec);
        for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) {
                ec = std::error_code(errno, std::generic_category());
                break;
            }
            Entry e;
            e.rel = it->path().lexically_relative(old_root);
            if (S_ISDIR(st.st_mode)) {
                e.kind = Entry::Dir;
            } else if (S_ISLNK(st.st_mode)) {
                e.kind = Entry::Link;
            } else if (S_ISREG(st.st_mode)) {
                e.size = static_cast<std::uintmax_t>(st.st_size);
                bytes += e.size;
            } else {
                result.error = QStringLiteral("数据目录中有无法迁移的特殊文件：") + q(it->path());
                return result;
            }
            entries.push_back(std::move(e));
        }
        if (ec) {
            result.error = QStringLiteral("无法读取数据目录：") + QString::fromStdString(ec.message());
            return result;
        }
        struct stat old_st {}, new_st {};
        if (::stat(old_root.c_str(), &old_st) == 0 && ::stat(new_root.c_str(), &new_st) == 0 &&
            old_st.st_dev != new_st.st_dev) {
            struct statvfs vfs {};
            if (::statvfs(new_root.c_str(), &vfs) == 0) {
                const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
                const std::uintmax_t need = bytes + bytes / 50 + (1u << 20);
                if (free_bytes < need) {
                    result.error = QStringLiteral("目标磁盘空间不足：需要 %1 MB，可用 %2 MB")
                                       .arg(double(need) / 1048576.0, 0, 'f', 1)
                                       .arg(double(free_bytes) / 1048576.0, 0, 'f', 1);
                    return result;
                }
            }
        }

        std::vector<const Entry*> files;
        for (const Entry& e : entries)
            if (e.kind != Entry::Dir)
                files.push_back(&e);
        result.files = static_cast<int>(files.size());

        if (!write_journal(plan, "moving")) {
            result.error = QStringLiteral("无法写入迁移记录：") + journal_path();
            return result;
        }
        if (hooks.phase)
            hooks.phase(Phase::Moving);
        for (const Entry& e : entries) {
            if (e.kind == Entry::Dir)
                fs::create_directories(new_root / e.rel, ec);
            if (ec)
                break;
        }

        // Going back. The journal must say so first: after "moved" a start
        // that finds it would go forward to a root being emptied.
        bool journal_says_moved = false;
        const auto undo = [&](const QString& why) {
            if (journal_says_moved && !write_journal(plan, "moving")) {
                // Nothing moves back then: the files stay in place under the
                // new root, and the next start completes the relocation.
                result.error = why + QStringLiteral("；也无法写入迁移记录，数据留在新目录 %1，重新启动软件后将完成迁移")
                                         .arg(plan.new_root);
                logger().error(QStringLiteral("relocation: cannot turn the journal back; the data stay at ") +
                               plan.new_root);
                return result;
            }
            if (hooks.phase)
                hooks.phase(Phase::Undoing);
            const QStringList stuck = roll_back(old_root, new_root, hooks.undo_progress);
            remove_journal();
            result.error = why;
            for (const QString& s : stuck)
                logger().error(QStringLiteral("relocation: cannot move back ") + s);
            if (!stuck.isEmpty())
                result.error += QStringLiteral("；部分文件未能恢复，见日志");
            return result;
        };
        if (ec)
            return undo(QStringLiteral("无法在新目录中创建文件夹：") + QString::fromStdString(ec.message()));

        std::atomic<std::size_t> next{0};
        std::atomic<int> done{0};
        std::mutex failed_mutex;
        const auto worker = [&] {
            for (;;) {
                const std::size_t i = next.fetch_add(1);
                if (i >= files.size())
                    return;
                const Entry& e = *files[i];
                std::string why;
                try {
                    why = move_one(old_root / e.rel, new_root / e.rel);
                } catch (const std::exception& ex) {
                    why = ex.what();
                }
                if (!why.empty()) {
                    std::lock_guard lock(failed_mutex);
                    result.failed << QStringLiteral("%1: %2").arg(q(old_root / e.rel), QString::fromStdString(why));
                }
                const int n = done.fetch_add(1) + 1;
                if (hooks.progress)
                    hooks.progress(n, static_cast<int>(files.size()));
            }
        };
        const int threads = std::clamp(hooks.threads, 1, 64);
        std::vector<std::thread> pool;
        for (int t = 1; t < threads && t < static_cast<int>(files.size()); ++t)
            pool.emplace_back(worker);
        worker();
        for (std::thread& t : pool)
            t.join();
        if (!result.failed.isEmpty()) {
            for (const QString& f : result.failed)
                logger().error(QStringLiteral("relocation: cannot move ") + f);
            return undo(QStringLiteral("%1 个文件无法迁移，已全部恢复到原目录").arg(result.failed.size()));
        }

        // Everything in place, on disk and of the right size, before the
        // settings may name the new root.
        for (const Entry& e : entries) {
            const fs::path p = new_root / e.rel;
            struct stat st {};
            bool good = ::lstat(p.c_str(), &st) == 0;
            if (good && e.kind == Entry::Dir)
                good = S_ISDIR(st.st_mode) && fsync_path(p, true);
            else if (good && e.kind == Entry::Link)
                good = S_ISLNK(st.st_mode);
            else if (good)
                good = S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) == e.size;
            if (!good) {
                result.failed << q(p) + QStringLiteral(": missing or different after the move");
                return undo(QStringLiteral("迁移后的文件校验失败，已全部恢复到原目录"));
            }
        }
        fsync_path(new_root, true);
        fsync_path(old_root, true);

        if (!write_journal(plan, "moved"))
            return undo(QStringLiteral("无法写入迁移记录：") + journal_path());
        journal_says_moved = true;
        if (hooks.phase)
            hooks.phase(Phase::Moved);
        if (!switch_settings(plan.to, hooks))
            return undo(QStringLiteral("无法保存设置，已全部恢复到原目录"));
        if (hooks.phase)
            hooks.phase(Phase::Switched);
        write_journal(plan, "cleaning");
        if (hooks.phase)
            hooks.phase(Phase::Cleaning);
        clean_old(old_root, new_root);
        remove_journal();
        remove_empty_tree(old_root);
        if (hooks.phase)
            hooks.phase(Phase::Done);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = QStringLiteral("迁移失败：") + QString::fromUtf8(e.what());
        logger().error(QStringLiteral("relocation::run ") + QString::fromUtf8(e.what()));
        return result;
    }
}

namespace {

// The roots a journal names, read from its raw text when it does not parse.
QString root_in_text(const QByteArray& data, const char* key)
{
    const QRegularExpression re(QStringLiteral("\"%1\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"").arg(QLatin1String(key)));
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(data));
    if (!m.hasMatch())
        return {};
    const std::string quoted = "\"" + m.captured(1).toStdString() + "\"";
    const Json j = Json::parse(quoted, nullptr, false);
    return j.is_string() ? QString::fromStdString(j.get<std::string>()) : QString();
}

} // namespace

Recovery recover_journal()
{
    Recovery r;
    r.journal = journal_path();
    const auto stop = [&r](const QString& line) {
        r.stopped = true;
        r.line = line;
        return r;
    };
    try {
        QFile file(r.journal);
        if (!file.exists())
            return r;
        // A journal is only ever replaced whole: one that cannot be read or
        // parsed was not written by a relocation, and guessing where the
        // library lies could split it. The user decides.
        if (!file.open(QIODevice::ReadOnly))
            return stop(QStringLiteral("relocation journal cannot be read: ") + file.errorString());
        const QByteArray data = file.readAll();
        const bool read_error = file.error() != QFileDevice::NoError;
        file.close();
        if (read_error)
            return stop(QStringLiteral("relocation journal cannot be read: ") + file.errorString());
        const Json j = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
        if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) {
            r.old_root = root_in_text(data, "old_root");
            r.new_root = root_in_text(data, "new_root");
            return stop(QStringLiteral("relocation journal cannot be parsed; left as it is"));
        }
        Plan plan;
        const auto text = [&j](const char* key) {
            return j.contains(key) && j[key].is_string() ? QString::fromStdString(j[key].get<std::string>()) : QString();
        };
        plan.old_root = text("old_root");
        plan.new_root = text("new_root");
        plan.from = folders_from(j.value("from", Json::object()));
        plan.to = folders_from(j.value("to", Json::object()));
        r.old_root = plan.old_root;
        r.new_root = plan.new_root;
        const std::string state = j["state"].get<std::string>();
        const fs::path old_root = native(plan.old_root);
        const fs::path new_root = native(plan.new_root);
        if (plan.old_root.isEmpty() || plan.new_root.isEmpty())
            return stop(QStringLiteral("relocation journal names no folders; left as it is"));
        if (state != "moving" && state != "moved" && state != "cleaning")
            return stop(QStringLiteral("relocation journal has an unknown state; left as it is"));
        if (state == "moving") {
            const QStringList stuck = roll_back(old_root, new_root);
            // The settings may still name the old root only; make sure.
            switch_settings(plan.from, {});
            remove_journal();
            r.line = QStringLiteral("an interrupted relocation to %1 was undone; the data stay in %2%3")
                         .arg(plan.new_root, plan.old_root,
                              stuck.isEmpty() ? QString()
                                              : QStringLiteral("; not moved back: ") + stuck.join(QStringLiteral(", ")));
            return r;
        }
        if (state == "moved") {
            if (!switch_settings(plan.to, {})) {
                // Turning back: the journal says so before the first file goes.
                if (!write_journal(plan, "moving"))
                    return stop(QStringLiteral("an interrupted relocation can neither switch the settings nor turn "
                                               "back; left as it is"));
                roll_back(old_root, new_root);
                remove_journal();
                r.line = QStringLiteral("an interrupted relocation could not switch the settings and was undone");
                return r;
            }
            write_journal(plan, "cleaning");
        } else {
            switch_settings(plan.to, {});
        }
        clean_old(old_root, new_root);
        remove_journal();
        remove_empty_tree(old_root);
        r.line = QStringLiteral("an interrupted relocation to %1 was completed").arg(plan.new_root);
        return r;
    } catch (const std::exception& e) {
        return stop(QStringLiteral("relocation recovery failed: ") + QString::fromUtf8(e.what()));
    }
}

QString recover()
{
    return recover_journal().line;
}

} // namespace relocation
