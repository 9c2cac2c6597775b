#include "data_relocation.h"
#include "platform/system_words.h"
#include "relocation_checks.h"
#include "relocation_files.h"
#include "relocation_journal.h"
#include "relocation_words.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

using namespace files;

namespace {

bool switch_settings(const Folders& to, const Hooks& hooks)
{
    if (hooks.write_settings)
        return hooks.write_settings(to);
    return SettingChangeValueFactory::create_setting_change_value().set_values(folders_json(to));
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
    struct stat st {};
    if (::lstat(to_path(folder).c_str(), &st) != 0)
        return errno == ENOENT;  // missing; a path that cannot be looked at is no empty folder
    std::error_code ec;
    fs::directory_iterator it(to_path(folder), ec);
    if (ec)
        return false;
    return it == fs::directory_iterator();
}

QString reason_text(int err)
{
    return system_words::errno_reason(err);
}

namespace {

// Why nothing can be written in the empty folder `folder` (0 when it can):
// a file is made there and removed again, as the move will make its mark
// there first, so a mode, an access list or a read-only mount all tell.
int cannot_write_in(const fs::path& folder)
{
    const ::files::Opened dir = ::files::open_folder(AT_FDCWD, folder.c_str(), ::files::Links::Follow);
    if (!dir)
        return dir.error;
    const std::string name = ".oriventa-write-check-" + new_token();
    const ::files::Opened probe =
        ::files::open_regular(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, ::files::Links::Refuse, 0600);
    if (!probe)
        return probe.error;
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
        return errno;
    return 0;
}

// Why the folder `folder`, which does not exist yet, cannot be made (0 when
// it can): the nearest folder above it must take a new entry. Only asked:
// nothing is written outside the folder the user chose.
int cannot_make(const fs::path& folder)
{
    for (fs::path up = folder.lexically_normal().parent_path();; up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0) {
            if (::files::kind_of(st.st_mode) != ::files::Kind::Folder)
                return ENOTDIR;
            return ::faccessat(AT_FDCWD, up.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        }
        if (errno != ENOENT)
            return errno;
        if (!up.has_relative_path())
            return ENOENT;
    }
}

} // namespace

QString target_refusal(const QString& folder)
{
    const fs::path p = to_path(folder);
    const auto unreadable = [&folder](int err) {
        return QStringLiteral("无法读取所选文件夹：%1（%2）").arg(folder, reason_text(err));
    };
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return unreadable(errno);
        if (const int err = cannot_make(fs::absolute(p)); err != 0)
            return QStringLiteral("无法创建所选文件夹：%1（%2）").arg(folder, reason_text(err));
        return {};
    }
    if (::files::kind_of(st.st_mode) != ::files::Kind::Folder)
        return QStringLiteral("所选路径不是文件夹：") + folder;
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec)
        return unreadable(ec.value());
    if (it != fs::directory_iterator())
        return QStringLiteral("这是非空文件夹，请选择空的文件夹");
    // Asked with the other refusals, before the user is asked to confirm:
    // a folder the data cannot be written to is no target.
    if (const int err = cannot_write_in(p); err != 0)
        return QStringLiteral("无法写入所选文件夹：%1（%2）").arg(folder, reason_text(err));
    return {};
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
    // The same checks by device and inode: a bind mount, or a link that
    // changed since, shows one folder under two names.
    std::string where;
    switch (overlap(old_c, new_c, &where)) {
    case Overlap::Apart:
        break;
    case Overlap::Same:
        return QStringLiteral("新目录就是当前数据目录，请选择其他文件夹");
    case Overlap::FirstInsideSecond:
        return QStringLiteral("当前数据目录位于新目录之内，请选择其他文件夹");
    case Overlap::SecondInsideFirst:
        return QStringLiteral("新目录位于当前数据目录之内，请选择其他文件夹");
    case Overlap::Unknown:
        // Most often the chosen folder cannot be looked at, which says more.
        if (const QString why = target_refusal(new_root); !why.isEmpty())
            return why;
        return QStringLiteral("无法确认新目录与当前数据目录互不包含：") + QString::fromStdString(where);
    }
    Plan out;
    out.from = current;
    out.old_root = to_qstring(old_c);
    out.new_root = to_qstring(new_c);
    out.to.all_data_folder = to_qstring(new_c);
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
        *to = to_qstring(rel.empty() || rel == "." ? new_c : (new_c / rel).lexically_normal());
    }
    if (const QString why = target_refusal(new_root); !why.isEmpty())
        return why;
    if (plan)
        *plan = out;
    return {};
}

Result run(const Plan& plan, const Hooks& hooks)
{
    Result result;
    try {
        const fs::path old_root = to_path(plan.old_root);
        const fs::path new_root = to_path(plan.new_root);
        if (const std::string why = roots_apart(old_root, new_root); !why.empty()) {
            result.error = QStringLiteral("新目录与当前数据目录是同一个文件夹或互相包含，无法迁移");
            logger().error(QStringLiteral("relocation: ") + QString::fromStdString(why));
            return result;
        }

        // The whole tree first: its size decides whether a copy fits, and a
        // folder that cannot be listed stops the relocation before anything
        // has moved.
        std::vector<Entry> entries;
        std::string list_error;
        fs::path special;
        FolderKeys old_folders;
        if (!list_tree(old_root, &entries, &list_error, &special, &old_folders)) {
            result.error = special.empty()
                               ? QStringLiteral("无法读取数据目录：") + shown_item(QString::fromStdString(list_error))
                               : QStringLiteral("数据目录中有无法迁移的特殊文件：") + to_qstring(special);
            return result;
        }
        // A folder of the old root bind-mounted elsewhere shares no path
        // with it: only its device and inode tell.
        if (const std::string why = outside_folders(new_root, old_folders); !why.empty()) {
            result.error = QStringLiteral("新目录与当前数据目录是同一个文件夹或互相包含，无法迁移");
            logger().error(QStringLiteral("relocation: ") + QString::fromStdString(why));
            return result;
        }
        // Only a new root known to lie apart is made: a folder made inside
        // the old root would be left in the library.
        std::error_code ec;
        fs::create_directories(new_root, ec);
        if (ec) {
            result.error = QStringLiteral("无法创建新目录：%1（%2）").arg(plan.new_root, reason_text(ec.value()));
            return result;
        }
        if (const QString why = target_refusal(plan.new_root); !why.isEmpty()) {
            result.error = why;
            return result;
        }
        std::uintmax_t bytes = 0;
        for (const Entry& e : entries)
            bytes += e.size;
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

        // Each move job fills in its own file's checksum.
        std::vector<Entry*> files;
        for (Entry& e : entries)
            if (e.kind != Entry::Dir)
                files.push_back(&e);
        result.files = static_cast<int>(files.size());

        Manifest recorded(entries);
        // The new root is marked as this move's before anything is written
        // there, and the journal names the mark first: a start acts only
        // between the folder the settings name and one that bears the mark.
        recorded.token = new_token();
        if (!write_journal(plan, recorded, "moving")) {
            result.error = QStringLiteral("无法写入迁移记录：") + journal_path();
            return result;
        }
        int mark_error = 0;
        if (const std::string why = mark_root(new_root, recorded.token, &recorded.marked_ns, &mark_error);
            !why.empty()) {
            remove_journal();
            logger().error(QStringLiteral("relocation: cannot mark the new folder: ") + QString::fromStdString(why));
            result.error = mark_error != 0
                               ? QStringLiteral("无法写入新目录：%1（%2）").arg(plan.new_root, reason_text(mark_error))
                               : QStringLiteral("无法写入新目录：") + plan.new_root;
            return result;
        }
        if (hooks.phase)
            hooks.phase(Phase::Moving);
        std::string folder_error;
        for (const Entry& e : entries) {
            if (e.kind == Entry::Dir)
                folder_error = make_folder(new_root, e.rel);
            if (!folder_error.empty())
                break;
        }

        // Going back. The journal must say so first: after "moved" a start
        // that finds it would go forward to a root being emptied.
        bool journal_says_moved = false;
        const auto undo = [&](const QString& why, bool all_back = false) {
            if (journal_says_moved && !write_journal(plan, recorded, "moving")) {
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
            const QStringList stuck = roll_back(old_root, new_root, recorded, hooks.undo_progress);
            result.error = why;
            if (stuck.isEmpty()) {
                // Said only once it is so: a file that could not go back
                // is told instead.
                if (all_back)
                    result.error += QStringLiteral("，已全部恢复到原目录");
                unmark(new_root, recorded.token);
                remove_journal();
                return result;
            }
            // The library is split: the journal, still saying "moving", is
            // its only record, and the next start tries again from it.
            for (const QString& s : stuck) {
                logger().error(QStringLiteral("relocation: cannot move back ") + s);
                result.failed << shown_item(s);
            }
            result.error += QStringLiteral("；%1 个文件未能恢复到原目录，仍在新目录 %2。迁移记录已保留：%3，"
                                           "重新启动软件时将再次尝试恢复")
                                .arg(stuck.size())
                                .arg(plan.new_root, journal_path());
            return result;
        };
        if (!folder_error.empty())
            return undo(QStringLiteral("无法在新目录中创建文件夹：") + QString::fromStdString(folder_error));

        OpenFolders folders;
        std::atomic<std::size_t> next{0};
        std::atomic<int> done{0};
        std::mutex failed_mutex;
        const auto worker = [&] {
            for (;;) {
                const std::size_t i = next.fetch_add(1);
                if (i >= files.size())
                    return;
                Entry& e = *files[i];
                std::string why;
                try {
                    // The checksum of a file copied across file systems, so
                    // that a start that finds the move cut short can tell
                    // the copy it made.
                    why = move_one(old_root, new_root, e, &e.sha256, &folders);
                } catch (const std::exception& ex) {
                    why = ex.what();
                }
                if (!why.empty()) {
                    // The reason in the person's words; the system's and
                    // the step's English to the log.
                    const QString path = to_qstring(old_root / e.rel);
                    logger().error(QStringLiteral("relocation: cannot move %1: %2").arg(path, QString::fromStdString(why)));
                    std::lock_guard lock(failed_mutex);
                    result.failed << shown_item(path, why);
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
            return undo(QStringLiteral("%1 个文件无法迁移").arg(result.failed.size()), true);
        }

        // Everything in place, on disk and of the right size, before the
        // settings may name the new root.
        if (const std::string why = missing_entry(recorded, new_root, &folders); !why.empty()) {
            logger().error(QStringLiteral("relocation: after the move ") + QString::fromStdString(why));
            result.failed << shown_item(QString::fromStdString(why));
            return undo(QStringLiteral("迁移后的文件校验失败"), true);
        }
        for (const Entry& e : entries)
            if (e.kind == Entry::Dir && !fsync_folder(new_root / e.rel)) {
                logger().error(QStringLiteral("relocation: %1 cannot be synced").arg(to_qstring(new_root / e.rel)));
                result.failed << shown_item(to_qstring(new_root / e.rel), "cannot be synced");
                return undo(QStringLiteral("迁移后的文件校验失败"), true);
            }
        fsync_folder(new_root);
        fsync_folder(old_root);

        Manifest moved(std::move(entries));
        moved.token = recorded.token;
        moved.marked_ns = recorded.marked_ns;
        if (!write_journal(plan, moved, "moved"))
            return undo(QStringLiteral("无法写入迁移记录：") + journal_path());
        journal_says_moved = true;
        if (hooks.phase)
            hooks.phase(Phase::Moved);
        if (!switch_settings(plan.to, hooks))
            return undo(QStringLiteral("无法保存设置"), true);
        if (hooks.phase)
            hooks.phase(Phase::Switched);
        write_journal(plan, moved, "cleaning");
        if (hooks.phase)
            hooks.phase(Phase::Cleaning);
        if (const QStringList left = clean_old(old_root, new_root, moved, &folders, threads); !left.isEmpty()) {
            // The data are at the new root; the journal, saying
            // "cleaning", lets the next start finish what is left.
            for (const QString& f : left) {
                logger().error(QStringLiteral("relocation: cannot remove the original ") + f);
                result.failed << shown_item(f);
            }
            result.ok = true;
            return result;
        }
        remove_journal();
        unmark(new_root, moved.token);
        remove_empty_tree(old_root);
        if (hooks.phase)
            hooks.phase(Phase::Done);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = QStringLiteral("迁移失败：程序内部出错（详见日志）");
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

Recovery recover_journal(bool went_on)
{
    Recovery r;
    r.journal = journal_path();
    // `line` for the log, `reason` for the person.
    const auto stop = [&r](const QString& line, const QString& reason) {
        r.stopped = true;
        r.line = line;
        r.reason = reason;
        return r;
    };
    try {
        const QByteArray name = QFile::encodeName(r.journal);
        // Anything at the journal's name is a journal to judge, a link that
        // leads nowhere too: only an empty name means there was no move.
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0) {
            if (errno == ENOENT)
                return r;
            const int err = errno;
            return stop(QStringLiteral("relocation journal cannot be read: ") + QString::fromStdString(::files::errno_text(err)),
                        QStringLiteral("迁移记录无法读取（%1）").arg(reason_text(err)));
        }
        // A journal is only ever replaced whole: one that cannot be read or
        // parsed was not written by a relocation, and guessing where the
        // library lies could split it. The user decides.
        // Opened without waiting, never through a link, and read only as a
        // regular file: a FIFO or a device in its place would hold the start
        // for ever. A journal lists every file of the library, so it may be
        // large, but not without end.
        constexpr std::size_t max_journal = std::size_t(1) << 30;
        const ::files::Read read = ::files::read_regular(AT_FDCWD, name.constData(), max_journal);
        QString read_error;
        QString read_reason;
        if (read.kind == ::files::Kind::SymbolicLink) {
            read_error = QStringLiteral("a symbolic link");
            read_reason = QStringLiteral("它是一个符号链接，不是迁移写下的文件");
        } else if (read.kind != ::files::Kind::Regular) {
            // A FIFO, a folder or a device opens, and is then told to be no
            // regular file; a socket does not open, and what the open says
            // is the reason, as for any open that fails.
            read_error = read.of_another_kind() ? QStringLiteral("not a regular file") : QString::fromStdString(::files::errno_text(read.error));
            read_reason = read.of_another_kind() ? QStringLiteral("它不是普通文件") : reason_text(read.error);
        } else if (read.error != 0) {
            read_error = QString::fromStdString(::files::errno_text(read.error));
            read_reason = reason_text(read.error);
        } else if (read.over_bound) {
            read_error = QStringLiteral("larger than %1 bytes").arg(qulonglong(max_journal));
            read_reason = QStringLiteral("它大得不像迁移记录");
        }
        if (!read_error.isEmpty())
            return stop(QStringLiteral("relocation journal cannot be read: ") + read_error,
                        QStringLiteral("迁移记录无法读取（%1）").arg(read_reason));
        const QByteArray data = QByteArray::fromRawData(read.bytes.data(), qsizetype(read.bytes.size()));
        const Json j = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
        if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) {
            r.old_root = root_in_text(data, "old_root");
            r.new_root = root_in_text(data, "new_root");
            return stop(QStringLiteral("relocation journal cannot be parsed; left as it is"),
                        QStringLiteral("迁移记录不完整或已损坏，无法读懂"));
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
        const fs::path old_root = to_path(plan.old_root);
        const fs::path new_root = to_path(plan.new_root);
        const QString no_such_move = QStringLiteral("迁移记录中的两个目录不可能是一次迁移的两端（同一个文件夹，或一个在另一个之内）");
        if (plan.old_root.isEmpty() || plan.new_root.isEmpty())
            return stop(QStringLiteral("relocation journal names no folders; left as it is"),
                        QStringLiteral("迁移记录中没有记下原目录和新目录"));
        if (state != "moving" && state != "moved" && state != "cleaning")
            return stop(QStringLiteral("relocation journal has an unknown state; left as it is"),
                        QStringLiteral("迁移记录中的进度无法识别（可能由其他版本写入）"));
        // A move is never made between nested folders or without whole
        // paths; nor between two names of one folder (a link in a parent, a
        // bind mount), which only device and inode tell.
        const fs::path old_n = old_root.lexically_normal();
        const fs::path new_n = new_root.lexically_normal();
        if (!old_n.is_absolute() || !new_n.is_absolute() || inside(old_n, new_n) || inside(new_n, old_n))
            return stop(QStringLiteral("relocation journal names folders no move could have had; left as it is"),
                        no_such_move);
        if (const std::string why = roots_apart(old_root, new_root); !why.empty())
            return stop(QStringLiteral("relocation journal names folders no move could have had (%1); left as it is")
                            .arg(QString::fromStdString(why)),
                        no_such_move);
        // The settings stored now are the ones the move left: those it
        // started from, or, once every file was in place, those it was
        // switching to. A journal of any other folder (left over, or naming
        // a folder that is not the library) is not acted on.
        const auto& access = SettingChangeValueFactory::create_setting_change_value();
        const Folders stored{access.get_text("all_data_folder"), access.get_text("thumbnail_folder"),
                             access.get_text("data_index_folder"), access.get_text("temp_folder")};
        // "cleaning" with the settings naming the new folders: every file was
        // in place and verified before the settings were switched, and the
        // library may have been used there since, so what it holds is the
        // library's own now. Only what is left at the old folder is judged.
        const bool settled_at_new = state == "cleaning" && stored == plan.to && stored != plan.from;
        {
            // Nor to a folder of the old root under another name.
            FolderKeys old_folders;
            std::string why;
            if (!folders_of(old_root, &old_folders, &why)) {
                why = "the old folder cannot be listed: " + why;
                // Settled at the new folder, what cannot be listed of the
                // old one is only left there.
                if (settled_at_new) {
                    logger().warning(QStringLiteral("relocation: ") + QString::fromStdString(why));
                    why.clear();
                }
            }
            if (why.empty())
                why = outside_folders(new_root, old_folders);
            if (!why.empty())
                return stop(QStringLiteral("relocation journal names folders no move could have had (%1); left as it is")
                                .arg(QString::fromStdString(why)),
                            no_such_move);
        }
        // The settings it would store name the roots it is judged by.
        if (!folders_at(plan.from, plan.old_root) || !folders_at(plan.to, plan.new_root))
            return stop(QStringLiteral("relocation journal's folder settings do not lie in its folders; left as it is"),
                        QStringLiteral("迁移记录中的目录设置不在它的两个目录之内"));
        if (stored != plan.from && (state == "moving" || stored != plan.to))
            return stop(QStringLiteral("relocation journal says \"%1\", but the folder settings name %2, not the "
                                       "folders the move %3; left as it is")
                            .arg(QString::fromStdString(state), stored.all_data_folder,
                                 state == "moving" ? QStringLiteral("started from")
                                                   : QStringLiteral("started from or was switching to")),
                        QStringLiteral("设置中的数据目录 %1 不是这次迁移的原目录%2")
                            .arg(stored.all_data_folder, state == "moving" ? QString() : QStringLiteral("或新目录")));

        // The journal is acted on only between the folder the settings
        // name and the one the move marked, and only as far as the folders
        // bear it out: forward only when the new root holds everything the
        // move recorded, back only with what the move put there, each file
        // the one it listed. A journal of an earlier version names no mark:
        // nothing shows its new folder is the move's, so it is refused.
        const QString earlier_version =
            QStringLiteral("迁移记录由旧版本写入，没有记下新目录的迁移标记，无法确认新目录中的文件是这次迁移移过去的，"
                           "所以没有移动任何文件");
        static const QRegularExpression token_form(QStringLiteral("^[0-9a-f]{32}$"));
        if (!j.contains("token") || !j["token"].is_string() ||
            !token_form.match(QString::fromStdString(j["token"].get<std::string>())).hasMatch())
            return stop(QStringLiteral("relocation journal names no mark of its new folder (written by an earlier "
                                       "version): nothing shows the folder is the move's; left as it is"),
                        earlier_version);
        Manifest recorded;
        {
            std::vector<Entry> entries;
            if (!j.contains("entries") || !entries_from(j["entries"], &entries))
                return stop(QStringLiteral("relocation journal's list of files cannot be read; left as it is"),
                            QStringLiteral("迁移记录中的文件清单无法读懂"));
            for (const Entry& e : entries)
                if (e.kind == Entry::File && (!e.identified || !e.timed))
                    return stop(QStringLiteral("relocation journal lists a file without what it was; left as it is"),
                                earlier_version);
            recorded = Manifest(std::move(entries));
        }
        recorded.token = j["token"].get<std::string>();
        switch (read_mark(new_root, recorded.token, &recorded.marked_ns)) {
        case Mark::Present:
            break;
        case Mark::Missing:
        case Mark::Other:
            // Cut short before the mark was made, or while it was written:
            // nothing else was written there.
            if (state == "moving" && (missing_or_empty(new_root) || drop_unfinished_mark(new_root, recorded.token))) {
                remove_journal();
                r.line = QStringLiteral("an interrupted relocation to %1 had moved nothing; the data stay in %2")
                             .arg(plan.new_root, plan.old_root);
                return r;
            }
            return stop(QStringLiteral("relocation journal says \"%1\", but %2 does not bear the move's mark: it is "
                                       "not the folder the move made; left as it is")
                            .arg(QString::fromStdString(state), plan.new_root),
                        QStringLiteral("新目录 %1 中没有这次迁移留下的标记，它不是迁移所建的文件夹").arg(plan.new_root));
        }
        // The old root held only what the move listed; once a start went on
        // with the library there (told, its files left at the new folder),
        // or once the library lives at the new folder, it holds the
        // library's own files too.
        if (!settled_at_new && !(went_on && state == "moving"))
            if (const std::string why = unlisted_at_old(recorded, old_root); !why.empty())
                return stop(QStringLiteral("relocation journal says \"%1\", but the old folder holds what the move did not "
                                           "list (%2); left as it is")
                                .arg(QString::fromStdString(state), QString::fromStdString(why)),
                            QStringLiteral("原数据目录中有迁移清单之外的文件：%1").arg(shown_item(QString::fromStdString(why))));
        // Files that could not go back leave the library split between the
        // roots: the journal, saying "moving", stays as its only record.
        const auto not_back = [&](const QStringList& stuck) {
            QStringList shown;
            for (const QString& s : stuck)
                shown << shown_item(s);
            r.kept_files = shown;
            return stop(QStringLiteral("an interrupted relocation to %1 could not be undone wholly: %2 file(s) are still "
                                       "in the new folder (not moved back: %3); the journal is left, saying \"moving\"")
                            .arg(plan.new_root)
                            .arg(stuck.size())
                            .arg(stuck.join(QStringLiteral(", "))),
                        QStringLiteral("有 %1 个文件暂时无法移回原数据目录，仍在新目录 %2 中。迁移记录已保留，下次启动时会再试")
                            .arg(stuck.size())
                            .arg(plan.new_root));
        };
        // Why the new folder holds what cannot be told to be the move's
        // own ("" when it holds nothing of the kind).
        const auto why_not_the_moves_own = [&] {
            return QString::fromStdString(check_back(recorded, old_root, new_root, false));
        };
        // Files left where they stand: named for the person once.
        const auto leave = [&r](const QStringList& left) {
            for (const QString& l : left)
                r.left << shown_item(l);
        };
        // Originals of the old folder the clean-up could not look at: they
        // stay, and the journal says "cleaning" for the next start.
        const auto not_looked_at = [&](const QStringList& unlooked) {
            QStringList shown;
            for (const QString& u : unlooked)
                shown << shown_item(u);
            r.kept_files = shown;
            return stop(QStringLiteral("an interrupted relocation to %1 switched to it, but %2 original(s) in the old "
                                       "folder could not be looked at (%3); the journal is left, saying \"cleaning\"")
                            .arg(plan.new_root)
                            .arg(unlooked.size())
                            .arg(unlooked.join(QStringLiteral(", "))),
                        QStringLiteral("图库已在新目录 %1 中，但原数据目录中有 %2 个原文件暂时无法查看，没有删除。"
                                       "迁移记录已保留，下次启动时会再试清理")
                            .arg(plan.new_root)
                            .arg(unlooked.size()));
        };
        const auto kept_at_old = [&r](const QStringList& kept) {
            for (const QString& k : kept)
                r.left << QStringLiteral("%1（与新目录中的文件不同，没有删除）").arg(k);
        };

        if (state == "moving") {
            if (const QString why = why_not_the_moves_own(); !why.isEmpty())
                return stop(QStringLiteral("relocation journal says \"moving\", but the new folder holds what cannot be "
                                           "told to be the move's own (%1); left as it is")
                                .arg(why),
                            QStringLiteral("新目录中有无法确认属于这次迁移的文件：%1").arg(shown_item(why)));
            QStringList left;
            const QStringList stuck = roll_back(old_root, new_root, recorded, {}, &left);
            leave(left);
            // The settings may still name the old root only; make sure.
            switch_settings(plan.from, {});
            if (!stuck.isEmpty())
                return not_back(stuck);
            unmark(new_root, recorded.token);
            remove_journal();
            r.line = QStringLiteral("an interrupted relocation to %1 was undone; the data stay in %2")
                         .arg(plan.new_root, plan.old_root);
            if (!left.isEmpty())
                r.line += QStringLiteral("; left where they stand, as nothing proves they are the files the move "
                                         "listed: %1")
                              .arg(left.join(QStringLiteral(", ")));
            return r;
        }
        if (settled_at_new) {
            r.library_root = plan.new_root;
            QStringList kept;
            const QStringList unlooked = clean_old(old_root, new_root, recorded, nullptr, 1, &kept);
            kept_at_old(kept);
            if (!unlooked.isEmpty())
                return not_looked_at(unlooked);
            remove_journal();
            unmark(new_root, recorded.token);
            remove_empty_listed(old_root, recorded);
            r.completed = true;
            r.line = QStringLiteral("an interrupted relocation to %1 was completed").arg(plan.new_root);
            if (!kept.isEmpty())
                r.line += QStringLiteral("; kept in the old folder, as they are not the same as their copies now: %1")
                              .arg(kept.join(QStringLiteral(", ")));
            return r;
        }
        if (const std::string why = check_forward(recorded, old_root, new_root); !why.empty())
            return stop(QStringLiteral("relocation journal says \"%1\", but the folders do not bear out what the move "
                                       "recorded (%2); left as it is")
                            .arg(QString::fromStdString(state), QString::fromStdString(why)),
                        QStringLiteral("新目录中的文件与迁移记录不符：%1").arg(shown_item(QString::fromStdString(why))));
        if (!switch_settings(plan.to, {})) {
            if (state == "cleaning")
                return stop(QStringLiteral("an interrupted relocation cannot switch the settings; left as it is"),
                            QStringLiteral("无法保存设置"));
            // Turning back: the journal says so before the first file goes,
            // and only what the move put there goes.
            if (!why_not_the_moves_own().isEmpty() || !write_journal(plan, recorded, "moving"))
                return stop(QStringLiteral("an interrupted relocation can neither switch the settings nor turn "
                                           "back; left as it is"),
                            QStringLiteral("无法保存设置，也无法撤销迁移"));
            QStringList left;
            const QStringList stuck = roll_back(old_root, new_root, recorded, {}, &left);
            leave(left);
            if (!stuck.isEmpty())
                return not_back(stuck);
            unmark(new_root, recorded.token);
            remove_journal();
            r.line = QStringLiteral("an interrupted relocation could not switch the settings and was undone");
            return r;
        }
        if (state == "moved")
            write_journal(plan, recorded, "cleaning");
        QStringList kept;
        if (const QStringList unlooked = clean_old(old_root, new_root, recorded, nullptr, 1, &kept); !unlooked.isEmpty()) {
            kept_at_old(kept);
            return not_looked_at(unlooked);
        }
        kept_at_old(kept);
        remove_journal();
        unmark(new_root, recorded.token);
        remove_empty_tree(old_root);
        r.completed = true;
        r.line = QStringLiteral("an interrupted relocation to %1 was completed").arg(plan.new_root);
        return r;
    } catch (const std::exception& e) {
        return stop(QStringLiteral("relocation recovery failed: ") + QString::fromUtf8(e.what()),
                    QStringLiteral("处理迁移记录时出错（详见日志）"));
    }
}

QString recover()
{
    return recover_journal().line;
}

} // namespace relocation
