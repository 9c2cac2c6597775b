#include "updater/installer.h"

#include "platform/file_primitives.h"
#include "updater/file_ops.h"
#include "updater/pause_point.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

namespace {

constexpr char kPrepare[] = "prepare";
constexpr char kApply[] = "apply";
constexpr char kWatch[] = "watch";
constexpr char kCommitted[] = "committed";
// Far above any journal an apply writes (its paths below data/ included).
constexpr qint64 kMaxJournalBytes = qint64(1) << 30;

// The journal cannot tell what the installation is.
bool unreadable_journal(Failure* error, const QString& journal)
{
    return failed(error, QStringLiteral("更新记录已损坏，无法读取：%1").arg(shown_path(journal)),
                  QStringLiteral("update journal is unreadable: '%1'").arg(journal));
}

// Nothing to put the old installation back from.
bool no_backup(Failure* error, const QString& backup)
{
    return failed(error, QStringLiteral("找不到更新前的版本备份：%1").arg(shown_path(backup)), errno_text(ENOENT, backup));
}

QJsonArray to_array(const QStringList& list)
{
    QJsonArray a;
    for (const QString& s : list)
        a.append(s);
    return a;
}

QStringList from_array(const QJsonValue& v)
{
    QStringList out;
    const QJsonArray a = v.toArray();
    for (const QJsonValue& e : a)
        out.append(e.toString());
    return out;
}

bool under_data(const QString& rel) { return rel.startsWith(QLatin1String(kDataDir) + QLatin1Char('/')); }

QStringList entries_of(const QString& dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

} // namespace

Installer::Installer(const QString& install_dir, const QString& self_name)
    : root_(QDir(install_dir).canonicalPath().isEmpty() ? QDir::cleanPath(install_dir) : QDir(install_dir).canonicalPath())
    , self_name_(self_name)
{
}

QStringList Installer::reserved_top() const
{
    return {QLatin1String(kBackupDir), QLatin1String(kStagingDir), QLatin1String(kJournalName),
            QLatin1String(kJournalName) + QLatin1String(kTempSuffix), QLatin1String(kLockName),
            QLatin1String(kDataDir)};
}

void Installer::report(int start, int end) const
{
    if (band)
        band(start, end);
}

bool Installer::journal_present() const { return entry_kind(journal_path()) != EntryKind::Missing; }

bool Installer::journal_watches() const
{
    Journal j;
    Failure ignored;
    return journal_present() && read_journal(&j, &ignored) && j.phase == QLatin1String(kWatch);
}

bool Installer::write_journal(const Journal& j, Failure* error)
{
    QJsonObject o;
    o.insert(QStringLiteral("phase"), j.phase);
    o.insert(QStringLiteral("data_paths"), to_array(j.data_paths));
    o.insert(QStringLiteral("data_saved"), to_array(j.data_saved));
    o.insert(QStringLiteral("data_folders"), to_array(j.data_folders));
    const bool first = j.phase == QLatin1String(kPrepare);
    return write_file_atomic(journal_path(), QJsonDocument(o).toJson(), error, [first] {
        if (first)
            pause_point("journal-tmp");
    });
}

bool Installer::read_journal(Journal* j, Failure* error) const
{
    // Whatever stands in the journal's place is read only once it is known
    // to be a regular file: a pipe there would block every start.
    QByteArray bytes;
    Failure why;
    if (!read_regular_file(journal_path(), kMaxJournalBytes, &bytes, &why))
        return failed(error, within(QStringLiteral("更新记录无法读取："), QStringLiteral("update journal is unreadable: "), why));
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &pe);
    const QJsonObject o = doc.object();
    j->phase = o.value(QStringLiteral("phase")).toString();
    j->data_paths = from_array(o.value(QStringLiteral("data_paths")));
    j->data_saved = from_array(o.value(QStringLiteral("data_saved")));
    j->data_folders = from_array(o.value(QStringLiteral("data_folders")));
    if (pe.error != QJsonParseError::NoError
        || (j->phase != QLatin1String(kPrepare) && j->phase != QLatin1String(kApply) && j->phase != QLatin1String(kWatch)
            && j->phase != QLatin1String(kCommitted)))
        return unreadable_journal(error, journal_path());
    for (const QString& p : std::as_const(j->data_paths) + j->data_folders) {
        if (!check_relative_path(p, nullptr) || !under_data(p))
            return unreadable_journal(error, journal_path());
    }
    return true;
}

bool Installer::take_backup(const PackagePlan& plan, Journal* j, Failure* error)
{
    if (!backup_software(root_, backup_dir(), error))
        return false;
    // The folder "data" stays out of the backup; save only what the package
    // will replace or delete there, and note what it will create.
    QStringList touched;
    for (const PackageMember& m : plan.files)
        touched.append(m.path);
    touched += plan.deletions;
    QSet<QString> folders;
    for (const QString& rel : std::as_const(touched)) {
        if (!under_data(rel) || j->data_paths.contains(rel))
            continue;
        j->data_paths.append(rel);
        const QString here = root_ + QLatin1Char('/') + rel;
        const EntryKind kind = entry_kind(here);
        if (kind == EntryKind::File || kind == EntryKind::Link) {
            const QString saved = backup_dir() + QLatin1Char('/') + rel;
            if (!make_dirs(saved.section(QLatin1Char('/'), 0, -2), error))
                return false;
            if (!(kind == EntryKind::File ? copy_file_atomic(here, saved, error) : copy_link_atomic(here, saved, error)))
                return false;
            j->data_saved.append(rel);
        }
        for (qsizetype slash = rel.indexOf(QLatin1Char('/')); slash > 0; slash = rel.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = rel.left(slash);
            if (!folders.contains(folder) && entry_kind(root_ + QLatin1Char('/') + folder) == EntryKind::Missing) {
                folders.insert(folder);
                j->data_folders.append(folder);
            }
        }
    }
    // The backup must be on disk before the journal says files may change.
    return sync_filesystem(root_, error);
}

bool Installer::install(const PackagePlan& plan, Failure* error)
{
    for (const PackageMember& m : plan.files) {
        // The staged file moves into place in one rename (same file system):
        // the target is the old file or the new one, never a mix.
        const QString target = root_ + QLatin1Char('/') + m.path;
        const QString staged = staging_dir() + QLatin1Char('/') + m.path;
        if (!make_dirs(target.section(QLatin1Char('/'), 0, -2), error))
            return false;
        struct stat old {};
        const bool replacing =
            ::lstat(QFile::encodeName(target).constData(), &old) == 0 && files::kind_of(old.st_mode) == files::Kind::Regular;
        mode_t mode = 0644;
        if (replacing && (old.st_mode & 0111)) {
            // An executable is replaced by one with the same mode: whoever
            // could run the old program can run the new one, whatever bits
            // (0600, none) the archive carries. Never writable by others.
            mode = old.st_mode & 0775;
        } else {
            // The archive's permission bits (never writable by others), else
            // those of the file replaced (an archive made on Windows has none).
            mode = m.mode >= 0 ? mode_t(m.mode) & 0755 : replacing ? (old.st_mode & 0775) : 0644;
            // The program and the updater always run: an archive made without
            // the bits must not leave an installation that can neither start
            // nor update.
            if (m.path == self_name_ || (!program_name.isEmpty() && m.path == program_name))
                mode |= ((mode & 0444) >> 2) | 0100;
        }
        if (::chmod(QFile::encodeName(staged).constData(), mode) != 0)
            return failed(error, errno_failure(errno, staged, QStringLiteral("无法设置文件的权限")));
        if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0)
            return failed(error, errno_failure(errno, target, QStringLiteral("无法替换文件")));
    }
    report(31, 80);
    for (const QString& line : plan.deletions) {
        const QString target = root_ + QLatin1Char('/') + line;
        const EntryKind kind = entry_kind(target);
        if (kind == EntryKind::Missing)
            continue;
        if (kind == EntryKind::Dir)
            return failed(error, errno_failure(EISDIR, target, QStringLiteral("无法删除删除清单中的文件")));
        if (::unlink(QFile::encodeName(target).constData()) != 0)
            return failed(error, errno_failure(errno, target, QStringLiteral("无法删除删除清单中的文件")));
    }
    // The new files must be on disk before the journal says "committed".
    return sync_filesystem(root_, error);
}

bool Installer::restore_tree(const QString& rel, Failure* error)
{
    // Makes the installation's `rel` equal to the backup's: entries the backup
    // lacks go, entries that differ are replaced, equal ones stay untouched
    // (so a folder nothing changed in is never written to).
    const QString here = rel.isEmpty() ? root_ : root_ + QLatin1Char('/') + rel;
    const QString saved = rel.isEmpty() ? backup_dir() : backup_dir() + QLatin1Char('/') + rel;
    const bool top = rel.isEmpty();
    const QStringList skip = top ? reserved_top() : QStringList();
    for (const QString& name : entries_of(here)) {
        if (skip.contains(name))
            continue;
        const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        const EntryKind have = entry_kind(root_ + QLatin1Char('/') + child);
        const EntryKind want = entry_kind(backup_dir() + QLatin1Char('/') + child);
        if (have != want && !remove_tree(root_ + QLatin1Char('/') + child, error))
            return false;
    }
    for (const QString& name : entries_of(saved)) {
        if (skip.contains(name))
            continue;
        const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        const QString from = backup_dir() + QLatin1Char('/') + child;
        const QString to = root_ + QLatin1Char('/') + child;
        switch (entry_kind(from)) {
        case EntryKind::Dir:
            if (!make_dirs(to, error) || !restore_tree(child, error))
                return false;
            break;
        case EntryKind::File:
            if (!same_entry(from, to) && !copy_file_atomic(from, to, error))
                return false;
            break;
        case EntryKind::Link:
            if (!same_entry(from, to) && !copy_link_atomic(from, to, error))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

bool Installer::restore(const Journal& j, Failure* error)
{
    // Without its backup a restore would take everything away: refuse.
    if (entry_kind(backup_dir()) != EntryKind::Dir)
        return no_backup(error, backup_dir());
    if (!restore_tree(QString(), error))
        return false;
    for (const QString& rel : j.data_paths) {
        const QString to = root_ + QLatin1Char('/') + rel;
        if (!remove_tree(to + QLatin1String(kTempSuffix), error))
            return false;
        if (j.data_saved.contains(rel)) {
            const QString from = backup_dir() + QLatin1Char('/') + rel;
            const bool link = entry_kind(from) == EntryKind::Link;
            if (!same_entry(from, to) && !(link ? copy_link_atomic(from, to, error) : copy_file_atomic(from, to, error)))
                return false;
        } else if (entry_kind(to) != EntryKind::Dir && !remove_tree(to, error)) {
            return false;
        }
    }
    QStringList folders = j.data_folders;
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& rel : std::as_const(folders))
        ::rmdir(QFile::encodeName(root_ + QLatin1Char('/') + rel).constData());  // only when empty again
    return sync_filesystem(root_, error);
}

bool Installer::finish(Failure* error)
{
    return remove_tree(staging_dir(), error) && remove_tree(backup_dir(), error) && remove_tree(journal_path(), error)
        && fsync_dir(root_, error);
}

bool Installer::clean_after_restore(Failure* error)
{
    // Without the journal a backup folder is only a leftover: removed here,
    // or by the next recover() when a kill comes first.
    return remove_tree(journal_path(), error) && fsync_dir(root_, error) && remove_tree(staging_dir(), error)
        && remove_tree(backup_dir(), error);
}

bool Installer::check_space(const PackagePlan& plan, Failure* error) const
{
    const qint64 need = bytes_needed(plan) + (qint64(16) << 20);
    const QStorageInfo disk(root_);
    if (disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() < need)
        return failed(error,
                      QStringLiteral("磁盘空间不足，无法安装更新：需要 %1 MB，只有 %2 MB 可用：%3")
                          .arg((need + (1 << 20) - 1) >> 20).arg(disk.bytesAvailable() >> 20).arg(shown_path(root_)),
                      QStringLiteral("not enough free space to apply the update: %1 bytes needed, %2 available: '%3'")
                          .arg(need).arg(disk.bytesAvailable()).arg(root_));
    return true;
}

bool Installer::check(const QString& zip_path, Failure* error)
{
    PackagePlan plan;
    return inspect_package(zip_path, root_, self_name_, limits, &plan, error) && check_space(plan, error)
        && verify_package(zip_path, plan, limits, error);
}

bool Installer::apply(const QString& zip_path, Failure* error)
{
    backup_kept_ = false;
    PackagePlan plan;
    if (!inspect_package(zip_path, root_, self_name_, limits, &plan, error) || !check_space(plan, error))
        return false;

    Journal j;
    j.phase = QLatin1String(kPrepare);
    Failure cleanup_error;
    auto undo_prepare = [&] {
        remove_tree(staging_dir(), &cleanup_error);
        remove_tree(backup_dir(), &cleanup_error);
        remove_tree(journal_path(), &cleanup_error);
    };
    if (!write_journal(j, error)) {
        undo_prepare();
        return false;
    }
    if (!remove_tree(staging_dir(), error) || !remove_tree(backup_dir(), error)) {
        undo_prepare();
        return false;
    }
    report(11, 15);
    if (!unpack_package(zip_path, plan, staging_dir(), limits, error)) {
        undo_prepare();
        return false;
    }
    report(16, 30);
    if (!take_backup(plan, &j, error)) {
        undo_prepare();
        return false;
    }
    j.phase = QLatin1String(kApply);
    if (!write_journal(j, error)) {
        undo_prepare();
        return false;
    }
    if (!install(plan, error)) {
        Failure restore_error;
        if (!restore(j, &restore_error) || !clean_after_restore(&restore_error)) {
            if (error)
                error->add(within(QStringLiteral("更新前的版本也无法恢复："), QStringLiteral("restoring failed as well: "),
                                  restore_error));
        }
        return false;
    }
    // With a kept backup the new installation is on trial until its program
    // has been seen to start: the journal stays, and a kill before then
    // brings the old installation back (recover()).
    j.phase = QLatin1String(keep_backup ? kWatch : kCommitted);
    if (!write_journal(j, error))
        return false;  // the journal still reads "apply": recover() restores
    report(81, 90);
    if (!keep_backup) {
        if (!remove_tree(staging_dir(), error))
            return false;
        report(91, 100);
        return finish(error);
    }
    // Only the staging copy goes now; a leftover of it changes nothing and
    // goes with the backup.
    Failure leftover;
    remove_tree(staging_dir(), &leftover);
    report(91, 100);
    kept_ = j;
    backup_kept_ = true;
    return true;
}

bool Installer::undo(Failure* error)
{
    if (!backup_kept_)
        return no_backup(error, backup_dir());
    // The change of direction is on disk before the first file moves back:
    // a kill in the middle of the restore is finished by recover().
    Journal j = kept_;
    j.phase = QLatin1String(kApply);
    if (!write_journal(j, error) || !restore(j, error) || !clean_after_restore(error))
        return false;
    backup_kept_ = false;
    return true;
}

bool Installer::discard_backup(Failure* error)
{
    if (!backup_kept_)
        return remove_tree(backup_dir(), error);
    backup_kept_ = false;
    // The new installation stays: the journal says so before the first file
    // of the backup goes, so a kill in the middle is finished by recover(),
    // never restored from half a backup.
    Journal j = kept_;
    j.phase = QLatin1String(kCommitted);
    return write_journal(j, error) && finish(error);
}

qint64 Installer::bytes_needed(const PackagePlan& plan) const
{
    qint64 copied = 0;
    QSet<QString> seen;
    QStringList touched = plan.deletions;
    for (const PackageMember& m : plan.files)
        touched.append(m.path);
    for (const QString& rel : std::as_const(touched)) {
        if (!under_data(rel) || seen.contains(rel))
            continue;
        seen.insert(rel);
        struct stat st {};
        if (::lstat(QFile::encodeName(root_ + QLatin1Char('/') + rel).constData(), &st) == 0
            && files::kind_of(st.st_mode) == files::Kind::Regular)
            copied += st.st_size;
    }
    // The backup hard-links the rest; where the file system cannot, it copies.
    if (!hard_links_work(root_))
        copied += tree_bytes(root_, reserved_top());
    return plan.total_bytes + copied;
}

bool Installer::recover(Failure* error)
{
    // A journal write cut short leaves its temporary file, with or without
    // the journal it was to replace.
    if (!remove_tree(journal_path() + QLatin1String(kTempSuffix), error))
        return false;
    if (!journal_present()) {
        // Left by an apply whose journal was already gone (killed while it
        // cleaned up, or while a kept backup waited): nothing needs them.
        return remove_tree(staging_dir(), error) && remove_tree(backup_dir(), error);
    }
    Journal j;
    if (!read_journal(&j, error))
        return false;
    if (j.phase == QLatin1String(kCommitted))
        return finish(error);
    // A new installation whose program nobody saw start may not run at all:
    // the old one comes back, as after a failed start.
    if (j.phase == QLatin1String(kApply) || j.phase == QLatin1String(kWatch))
        return restore(j, error) && clean_after_restore(error);
    // prepare: the installation was never touched.
    return remove_tree(staging_dir(), error) && remove_tree(backup_dir(), error) && remove_tree(journal_path(), error)
        && fsync_dir(root_, error);
}

QStringList ignore_folder(const QString& path, const QStringList& filenames)
{
    static const QStringList folders_to_ignore = {QLatin1String(kDataDir)};
    QStringList out;
    for (const QString& name : filenames) {
        if (folders_to_ignore.contains(name))
            out.append(name);
    }
    return out;
}

bool backup_software(const QString& software_directory, const QString& backup_directory, Failure* error)
{
    if (!remove_tree(backup_directory, error))
        return false;
    const QStringList names = entries_of(software_directory);
    QStringList skip = ignore_folder(software_directory, names);
    skip << QLatin1String(kBackupDir) << QLatin1String(kStagingDir) << QLatin1String(kJournalName)
         << QLatin1String(kJournalName) + QLatin1String(kTempSuffix) << QLatin1String(kLockName);
    // Hard links: the apply replaces files by rename and never writes into
    // one, so a link keeps the old content for as long as the backup needs it.
    return copy_tree(software_directory, backup_directory, skip, error, true);
}

bool delete_dir_except_ignore_dir(const QString& directory, const QString& ignore_dir, Failure* error)
{
    for (const QString& name : entries_of(directory)) {
        const QString path = directory + QLatin1Char('/') + name;
        const EntryKind kind = entry_kind(path);
        if (kind == EntryKind::Dir && name == ignore_dir)
            continue;
        if ((kind == EntryKind::File || kind == EntryKind::Link || kind == EntryKind::Dir) && !remove_tree(path, error))
            return false;
    }
    return true;
}

QStringList read_from_file(const QString& filename, bool* ok)
{
    QFile f(filename);
    const bool opened = f.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    if (!opened)
        return {};
    QString text = QString::fromLocal8Bit(f.readAll());
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& l : lines)
        l = l.trimmed();
    return lines;
}

QJsonValue read_json(const QString& json_file_name, bool* ok)
{
    QFile f(json_file_name);
    QJsonParseError pe{};
    const QJsonDocument doc = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll(), &pe) : QJsonDocument();
    const bool good = f.isOpen() && pe.error == QJsonParseError::NoError;
    if (ok)
        *ok = good;
    if (!good)
        return {};
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

bool write_json(const QString& json_file_name, const QJsonValue& data, Failure* error)
{
    const QJsonDocument doc = data.isArray() ? QJsonDocument(data.toArray()) : QJsonDocument(data.toObject());
    // Qt indents by 4 already; non-ASCII characters become \u escapes.
    const QString text = QString::fromUtf8(doc.toJson(QJsonDocument::Indented));
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            out.append(char(c.unicode()));
        else
            out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toLatin1());
    }
    return write_file_atomic(json_file_name, out, error);
}

} // namespace updater
