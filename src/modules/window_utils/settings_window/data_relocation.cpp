#include "data_relocation.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

bool switch_settings(const Folders& to)
{
    return SettingChangeValueFactory::create_setting_change_value().set_values(folders_json(to));
}

// Puts everything found under the new root back under the old root and
// removes the folders made there; copies whose original still exists are
// dropped. Returns the files that could not go back.
QStringList roll_back(const fs::path& old_root, const fs::path& new_root)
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
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        if (name.size() > std::strlen(kTmpSuffix) && name.ends_with(kTmpSuffix)) {
            ::unlink(file.c_str());
            continue;
        }
        const fs::path back = old_root / file.lexically_relative(new_root);
        if (lexists(back)) {
            // A copy whose original was never deleted.
            ::unlink(file.c_str());
            continue;
        }
        fs::create_directories(back.parent_path(), ec);
        const std::string why = move_one(file, back);
        if (!why.empty()) {
            failed << QStringLiteral("%1: %2").arg(q(file), QString::fromStdString(why));
            continue;
        }
        ::unlink(file.c_str());  // after a copy back; nothing after a rename
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& dir : dirs)
        ::rmdir(dir.c_str());
    fsync_path(old_root, true);
    return failed;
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

        const auto undo = [&](const QString& why) {
            const QStringList stuck = roll_back(old_root, new_root);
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
        if (hooks.phase)
            hooks.phase(Phase::Moved);
        if (!switch_settings(plan.to))
            return undo(QStringLiteral("无法保存设置，已全部恢复到原目录"));
        if (hooks.phase)
            hooks.phase(Phase::Switched);
        write_journal(plan, "cleaning");
        if (hooks.phase)
            hooks.phase(Phase::Cleaning);
        clean_old(old_root, new_root);
        remove_journal();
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

QString recover()
{
    try {
        QFile file(journal_path());
        if (!file.exists())
            return {};
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("relocation journal cannot be read: ") + file.errorString();
        const QByteArray data = file.readAll();
        file.close();
        const Json j = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
        if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) {
            // A journal is only ever replaced whole: unreadable means it was
            // never ours to act on.
            QFile::rename(journal_path(), journal_path() + QStringLiteral(".damaged"));
            return QStringLiteral("relocation journal is damaged; kept as ") + journal_path() +
                   QStringLiteral(".damaged");
        }
        Plan plan;
        plan.old_root = QString::fromStdString(j.value("old_root", std::string()));
        plan.new_root = QString::fromStdString(j.value("new_root", std::string()));
        plan.from = folders_from(j.value("from", Json::object()));
        plan.to = folders_from(j.value("to", Json::object()));
        const std::string state = j["state"].get<std::string>();
        const fs::path old_root = native(plan.old_root);
        const fs::path new_root = native(plan.new_root);
        if (plan.old_root.isEmpty() || plan.new_root.isEmpty())
            return QStringLiteral("relocation journal names no folders; left as it is");
        if (state == "moving") {
            const QStringList stuck = roll_back(old_root, new_root);
            // The settings may still name the old root only; make sure.
            switch_settings(plan.from);
            remove_journal();
            return QStringLiteral("an interrupted relocation to %1 was undone; the data stay in %2%3")
                .arg(plan.new_root, plan.old_root,
                     stuck.isEmpty() ? QString() : QStringLiteral("; not moved back: ") + stuck.join(QStringLiteral(", ")));
        }
        if (state == "moved") {
            if (!switch_settings(plan.to)) {
                roll_back(old_root, new_root);
                remove_journal();
                return QStringLiteral("an interrupted relocation could not switch the settings and was undone");
            }
            write_journal(plan, "cleaning");
        } else if (state != "cleaning") {
            return QStringLiteral("relocation journal has an unknown state; left as it is");
        } else {
            switch_settings(plan.to);
        }
        clean_old(old_root, new_root);
        remove_journal();
        return QStringLiteral("an interrupted relocation to %1 was completed").arg(plan.new_root);
    } catch (const std::exception& e) {
        return QStringLiteral("relocation recovery failed: ") + QString::fromUtf8(e.what());
    }
}

} // namespace relocation
