#include "relocation_start.h"

#include "data_relocation.h"
#include "relocation_checks.h"
#include "relocation_files.h"
#include "relocation_journal.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"
#include "platform/file_primitives.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace relocation {

using namespace files;

namespace {

constexpr std::size_t kMaxJournal = std::size_t(1) << 30;
constexpr std::size_t kMaxRecord = 1 << 16;

// What identifies the journal as it stands: the checksum of its bytes, or,
// when it is no regular file, what stands there. "" when there is none.
QString journal_key()
{
    const QByteArray name = QFile::encodeName(journal_path());
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("unreadable:%1").arg(errno);
    if (::files::kind_of(st.st_mode) == ::files::Kind::Regular) {
        const ::files::Read read = ::files::read_regular(AT_FDCWD, name.constData(), kMaxJournal);
        if (read)
            return QStringLiteral("sha256:") +
                   QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(read.bytes.data(), qsizetype(read.bytes.size())),
                                                                QCryptographicHash::Sha256)
                                           .toHex());
    }
    return QStringLiteral("entry:%1:%2:%3:%4:%5")
        .arg(st.st_mode)
        .arg(qulonglong(st.st_dev))
        .arg(qulonglong(st.st_ino))
        .arg(qlonglong(st.st_size))
        .arg(qlonglong(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

QString told_key()
{
    const ::files::Read read = ::files::read_regular(AT_FDCWD, QFile::encodeName(told_path()).constData(), kMaxRecord);
    if (!read)
        return {};
    const Json j = Json::parse(read.bytes, nullptr, false);
    return j.is_object() && j.contains("journal") && j["journal"].is_string()
               ? QString::fromStdString(j["journal"].get<std::string>())
               : QString();
}

void write_told(const QString& key, const QString& text)
{
    Json j = Json::object();
    j["journal"] = key.toStdString();
    j["told"] = text.toStdString();
    const std::string bytes = j.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
    QSaveFile out(told_path());
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) ||
        !out.commit()) {
        logger().error(QStringLiteral("data relocation: cannot keep the record of what was told: ") + told_path());
        return;
    }
    fsync_folder(to_path(QFileInfo(told_path()).absolutePath()));
}

void remove_told()
{
    if (QFile::exists(told_path()) && QFile::remove(told_path()))
        fsync_folder(to_path(QFileInfo(told_path()).absolutePath()));
}

// Where the library's files are, as far as the journal tells.
struct Tally {
    bool listed = false;  // counted by the journal's list; else every file is counted
    int files = 0;        // files (and links) the list names
    int at_old = 0;
    int at_new = 0;
    // Every listed file at that root, of its listed kind and size: the
    // library is whole there as far as names and sizes tell.
    bool complete_old = false;
    bool complete_new = false;
    // And each the very file listed or the copy the move verified: enough
    // to move the library's place there.
    bool proven_old = false;
    bool proven_new = false;
};

// Regular files and links below `root`, what a move writes of its own left out.
int files_below(const fs::path& root)
{
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".oriventa-") || name.ends_with(kTmpSuffix))
            continue;
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_regular_file(st) || fs::is_symlink(st))
            ++n;
    }
    return n;
}

// `prove_copies`: each copy's checksum is taken (reading the whole copy),
// which only moving the library's place needs.
Tally tally(const Json& j, const fs::path& old_root, const fs::path& new_root, bool prove_copies)
{
    Tally t;
    std::vector<Entry> entries;
    if (!j.is_object() || !j.contains("entries") || !entries_from(j["entries"], &entries)) {
        t.at_old = old_root.empty() ? 0 : files_below(old_root);
        t.at_new = new_root.empty() ? 0 : files_below(new_root);
        return t;
    }
    t.listed = true;
    t.complete_old = t.complete_new = t.proven_old = t.proven_new = true;
    const OldRoot old = old_root_of(old_root);
    OpenFolders folders;
    for (const Entry& e : entries) {
        if (e.kind == Entry::Dir)
            continue;
        ++t.files;
        for (const bool at_new : {false, true}) {
            const Place p = place(at_new ? new_root : old_root, e.rel, false, &folders);
            struct stat st {};
            std::string why;
            const bool there = look(p, &st, &why) == Found::Yes &&
                               ::files::kind_of(st.st_mode) ==
                                   (e.kind == Entry::Link ? ::files::Kind::SymbolicLink : ::files::Kind::Regular);
            const bool complete = there && (e.kind != Entry::File || static_cast<std::uintmax_t>(st.st_size) == e.size);
            bool own = complete;
            if (complete && e.kind == Entry::File) {
                // The very file listed, or the copy the move verified.
                if (at_new && !e.sha256.empty()) {
                    struct stat s {};
                    const ::files::UniqueFd fd = prove_copies ? open_to_read(p, &s) : ::files::UniqueFd();
                    own = fd && sha256_of(fd.get()) == e.sha256;
                } else if (e.identified) {
                    own = static_cast<std::uint64_t>(st.st_ino) == e.ino && (!at_new || (old.present && st.st_dev == old.dev));
                } else {
                    own = false;  // nothing tells it is the library's
                }
            }
            (at_new ? t.at_new : t.at_old) += there ? 1 : 0;
            (at_new ? t.complete_new : t.complete_old) &= complete;
            (at_new ? t.proven_new : t.proven_old) &= own;
        }
    }
    return t;
}

QString count_text(int n)
{
    return QStringLiteral("%1 个").arg(n);
}

// Tells the person what the start could not finish, and goes on with the
// library where it is whole: the settings are switched to the other root
// only when the library is whole there and not where they point.
QString tell_and_go_on(const Recovery& r)
{
    auto& access = SettingChangeValueFactory::create_setting_change_value();
    const QString stored = access.get_text("all_data_folder");
    QStringList lines;
    lines << QStringLiteral("上次的数据文件夹迁移没有完成，软件无法替你完成：%1。")
                 .arg(r.reason.isEmpty() ? QStringLiteral("原因已记入日志") : r.reason);
    Json j;
    {
        const ::files::Read read =
            ::files::read_regular(AT_FDCWD, QFile::encodeName(r.journal).constData(), kMaxJournal);
        if (read)
            j = Json::parse(read.bytes, nullptr, false);
    }
    if (!r.library_root.isEmpty()) {
        // The move is over but for its clean-up: the library is whole where
        // the settings point, whatever it wrote there since.
        lines << QStringLiteral("图库完整地在 %1 中，软件继续使用它。").arg(r.library_root);
    } else if (r.old_root.isEmpty() || r.new_root.isEmpty()) {
        lines << QStringLiteral("软件继续使用设置中的数据目录 %1。如果图库不完整，请查看迁移记录中记下的目录。").arg(stored);
    } else {
        const fs::path old_root = to_path(r.old_root);
        const fs::path new_root = to_path(r.new_root);
        Tally t = tally(j, old_root, new_root, false);
        const QString of = t.listed ? QStringLiteral("（共 %1 个）").arg(t.files) : QString();
        lines << QStringLiteral("图库的文件%1：原数据目录 %2 中有 %3，新数据目录 %4 中有 %5。")
                     .arg(of, r.old_root, count_text(t.at_old), r.new_root, count_text(t.at_new));
        const fs::path stored_c = canonical_of(stored);
        const bool at_old = stored_c == canonical_of(r.old_root);
        const bool at_new = stored_c == canonical_of(r.new_root);
        // Going on where the settings point takes no proof; moving the
        // library's place to the other folder does.
        const bool whole_here = (at_old && t.complete_old) || (at_new && t.complete_new);
        if (!whole_here && at_old && t.complete_new)
            t = tally(j, old_root, new_root, true);
        const bool whole_there = (at_old && t.proven_new) || (at_new && t.proven_old);
        const QString other = at_old ? r.new_root : r.old_root;
        if (whole_here) {
            lines << QStringLiteral("图库完整地在 %1 中，软件继续使用它。").arg(stored);
            if (r.kept_files.isEmpty())
                lines << QStringLiteral("%1 中的文件没有动过；确认其中没有你需要的文件后，可以删除它，再删除迁移记录。").arg(other);
        } else if (whole_there && (at_old || at_new)) {
            const Folders folders = folders_from(j.value(at_old ? "to" : "from", Json::object()));
            if (folders_at(folders, other) && access.set_values(folders_json(folders))) {
                logger().warning(QStringLiteral("data relocation: the library is whole at %1 only; the settings now name it")
                                     .arg(other));
                lines << QStringLiteral("图库完整地在 %1 中，软件已改为使用它。%2 中的文件没有动过；确认其中没有你需要的文件后，"
                                        "可以删除它，再删除迁移记录。")
                             .arg(other, stored);
            } else {
                lines << QStringLiteral("图库完整地在 %1 中，但软件无法改用它，暂时使用 %2。").arg(other, stored);
            }
        } else if (at_old || at_new) {
            const QString from = other;
            lines << QStringLiteral("图库不完整地分在两个目录中，软件暂时使用 %1。要恢复完整的图库：退出软件，把 %2 中的所有文件"
                                    "按原来的相对位置移到 %1 中（同名的文件以 %2 中的为准），然后删除迁移记录，再启动软件。")
                         .arg(stored, from);
        } else {
            lines << QStringLiteral("软件继续使用设置中的数据目录 %1。").arg(stored);
        }
    }
    if (!r.kept_files.isEmpty())
        lines << QStringLiteral("以下文件下次启动时会再处理：") << r.kept_files.mid(0, 10);
    if (!r.left.isEmpty())
        lines << QStringLiteral("以下文件留在原处：") << r.left.mid(0, 10);
    lines << QStringLiteral("迁移记录：%1").arg(r.journal);
    lines << QStringLiteral("此提示只显示这一次。");
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString told_path()
{
    return QFileInfo(journal_path()).absoluteDir().filePath(QStringLiteral("relocation_told.json"));
}

StartNotice settle_at_start()
{
    StartNotice notice;
    try {
        const QString key = journal_key();
        if (key.isEmpty()) {
            // A journal the person removed, or one a later start finished.
            remove_told();
            return notice;
        }
        const bool told = told_key() == key;
        const Recovery r = recover_journal(told);
        notice.log = r.line;
        const QString after = SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder");
        if (journal_key().isEmpty()) {
            remove_told();
            QStringList lines;
            if (r.completed && !r.library_root.isEmpty())
                // The move itself had ended; only its clean-up was left.
                lines << QStringLiteral("上次数据文件夹迁移留下的清理已完成，数据位于：%1").arg(after);
            else if (r.completed)
                lines << QStringLiteral("上次中断的数据文件夹迁移已完成，数据现在位于：%1").arg(after);
            else if (r.line.contains(QLatin1String("had moved nothing")))
                lines << QStringLiteral("上次中断的数据文件夹迁移还没有移动任何文件，数据仍在：%1").arg(after);
            else
                lines << QStringLiteral("上次中断的数据文件夹迁移已撤销，数据仍在：%1").arg(after);
            if (!r.left.isEmpty())
                lines << (r.completed ? QStringLiteral("原数据目录中以下文件与新目录中的已不相同，没有删除，请自行查看：")
                                      : QStringLiteral("以下文件无法确认就是迁移时的文件，留在原处，请自行查看："))
                      << r.left.mid(0, 10);
            if (r.left.size() > 10)
                lines << QStringLiteral("……（共 %1 个，见日志）").arg(r.left.size());
            notice.text = lines.join(QLatin1Char('\n'));
            return notice;
        }
        // The journal stays: told once, then gone on with.
        const QString now = journal_key();
        if (told) {
            if (now != key)
                write_told(now, {});
            notice.log += QStringLiteral(" (told at an earlier start; going on)");
            return notice;
        }
        notice.text = tell_and_go_on(r);
        write_told(now, notice.text);
        return notice;
    } catch (const std::exception& e) {
        notice.log = QStringLiteral("relocation recovery failed: ") + QString::fromUtf8(e.what());
        return notice;
    }
}

} // namespace relocation
