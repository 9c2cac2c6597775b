/*
 * Decides from a zip archive's directory whether an update may be applied to an installation
 * folder, then checks and unpacks its files. inspect_package() comes first: it reads the entries
 * and the deletion list, compares them with the limits and with what stands on disk, and fills a
 * plan. verify_package() and unpack_package() open the archive anew and follow that plan by member
 * index, so they need the plan made from the same archive. Refusals travel up as false, with a
 * Failure that carries one text to show and one to log.
 */
#include "updater/package_check.h"

#include "platform/file_primitives.h"
#include "updater/file_ops.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace updater {

namespace {

// The archives are only read, so they are discarded rather than closed: zip_discard() frees the
// handle without trying to write anything back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The text libzip returns belongs to `ze`, so it is copied into a QString before zip_error_fini()
// frees it.
QString zip_error_text(int code)
{
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return text;
}

// Returns null with `error` filled on failure. Each call gives a handle of its own, which the
// ZipPtr closes when the caller leaves.
ZipPtr open_zip(const QString& zip_path, Failure* error)
{
    // Opened once, without waiting: what was checked to be a file may have
    // been swapped for a pipe since, whose open (by name, as libzip's own)
    // would wait for a writer for ever. The archive is read from this very
    // descriptor once it is known to be a regular file. A package handed
    // over through a link is read where the link points.
    files::Opened package = files::open_regular(AT_FDCWD, QFile::encodeName(zip_path).constData(), O_RDONLY, files::Links::Follow);
    if (!package) {
        // Two cases: something stands at the path but is not a regular file, or the open itself
        // failed and its errno tells why.
        if (package.of_another_kind())
            failed(error, QStringLiteral("更新包不是普通文件：%1").arg(shown_path(zip_path)),
                   QStringLiteral("the update package is not a regular file: '%1'").arg(zip_path));
        else
            failed(error, errno_failure(package.error, zip_path, QStringLiteral("无法打开更新包")));
        return nullptr;
    }
    // ZIP_CHECKCONS makes libzip compare the archive's directory with the headers in front of the
    // members, so an inconsistent archive fails here and not halfway through unpacking.
    int code = 0;
    // On success libzip owns the descriptor (it reads from a duplicate and closes this one).
    zip_t* z = zip_fdopen(package.fd.get(), ZIP_CHECKCONS, &code);
    // After a failed zip_fdopen() the descriptor still belongs to `package`. That is why release()
    // comes after this test: done earlier it would leak the descriptor, and left out on success it
    // would have two owners.
    if (!z) {
        failed(error, QStringLiteral("更新包已损坏，或不是压缩包：%1").arg(shown_path(zip_path)),
               QStringLiteral("not a readable zip archive (%1): '%2'").arg(zip_error_text(code), zip_path));
        return nullptr;
    }
    package.fd.release();
    return ZipPtr(z);
}

// Lets a check refuse and return in one statement; callers count on the result being false.
bool refuse(Failure* error, const QString& shown, const QString& logged)
{
    return failed(error, shown, logged);
}

// A reason check_relative_path() or path_stays_inside() gives, said of a
// member of the package or of a line of its deletion list.
Failure of_member(const Failure& why) { return within(QStringLiteral("更新包中的"), QString(), why); }
// The logged text gets a prefix here, unlike in of_member(), because check_relative_path() words
// its logged reasons as being about the package's own paths.
Failure of_list_line(const Failure& why)
{
    return within(QStringLiteral("删除清单 deleted_files.txt 中的"), QStringLiteral("deleted_files.txt: "), why);
}

// Reads member `index` whole into memory or a file descriptor, refusing more
// bytes than `declared` and fewer than it.
bool read_member(zip_t* z, qint64 index, qint64 declared, const QString& name, QByteArray* into, int fd,
                 Failure* error)
{
    // Opened by index, not by name, so that the bytes come from the very entry whose size and path
    // were recorded. Flags of 0 ask for the unpacked data.
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(index), 0);
    if (!f)
        return refuse(error, QStringLiteral("无法读取更新包中的文件：%1").arg(shown_path(name)),
                      QStringLiteral("cannot read package member '%1': %2").arg(shown_path(name), QString::fromUtf8(zip_strerror(z))));
    // Members pass through this 65536-byte buffer piece by piece, so a large one is not held whole
    // in memory unless `into` is given.
    char buf[1 << 16];
    qint64 total = 0;
    bool ok = true;
    for (;;) {
        // libzip compares the checksum when the data reaches its end, so damage may show as late
        // as the last read. The loop therefore goes on until 0 comes back, even when `total`
        // already equals `declared`.
        const zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) {
            ok = refuse(error, QStringLiteral("更新包中的文件已损坏：%1").arg(shown_path(name)),
                        QStringLiteral("package member '%1' is damaged: %2").arg(shown_path(name), QString::fromUtf8(zip_file_strerror(f))));
            break;
        }
        if (n == 0)
            break;
        total += n;
        // Tested before the piece is stored: if 100 bytes are declared and the first read brings
        // 65536, none of them reach memory or disk.
        if (total > declared) {
            ok = refuse(error, QStringLiteral("更新包中的文件比它登记的 %1 字节多，已损坏：%2").arg(declared).arg(shown_path(name)),
                        QStringLiteral("package member '%1' holds more than its declared %2 bytes").arg(shown_path(name)).arg(declared));
            break;
        }
        // With `into` null and `fd` at -1 the data is read and dropped, which is how
        // verify_package() tests a member.
        if (into)
            into->append(buf, qsizetype(n));
        if (fd >= 0) {
            const char* p = buf;
            zip_int64_t left = n;
            // write() may take less than it is given: of 65536 bytes it may accept 40960, and then
            // `p` moves on and the other 24576 go in the next round.
            while (left > 0) {
                const ssize_t w = ::write(fd, p, size_t(left));
                // A signal that arrived before anything was written is no failure; the same bytes
                // are offered again.
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return zip_fclose(f), failed(error, errno_failure(errno, name, QStringLiteral("无法解压更新包中的文件")));
                p += w;
                left -= w;
            }
        }
    }
    // Closed before `ok` is looked at, so that a member refused inside the loop releases its
    // handle too. The loop has already taken its error text from `f`.
    const int close_rc = zip_fclose(f);
    if (!ok)
        return false;
    // zip_fclose() returns an error code of its own, which is turned into text without the handle
    // that is now gone.
    if (close_rc != 0)
        return refuse(error, QStringLiteral("更新包中的文件已损坏：%1").arg(shown_path(name)),
                      QStringLiteral("package member '%1' is damaged: %2").arg(shown_path(name), zip_error_text(close_rc)));
    // Too many bytes were caught in the loop, so what is left to find here is a short member, such
    // as 80 bytes where 100 were declared.
    if (total != declared)
        return refuse(error, QStringLiteral("更新包中的文件有 %1 字节，与登记的 %2 字节不符，已损坏：%3").arg(total).arg(declared).arg(shown_path(name)),
                      QStringLiteral("package member '%1' holds %2 bytes, not its declared %3").arg(shown_path(name)).arg(total).arg(declared));
    return true;
}

// True when no existing entry on the way from `root` to `root/rel` is a
// symbolic link. With `needs_folders` (a file the package installs) every
// existing one must be a folder: the package cannot make a folder where a
// file (the program, say) stands. A deletion line through a file names
// nothing that exists, and is passed over.
bool path_stays_inside(const QString& root, const QString& rel, bool needs_folders, Failure* error)
{
    // The last part is left out of the walk: for "a/b/c" the entries looked at are root/a and
    // root/a/b. What stands at the full path is for the caller to check.
    const QStringList parts = rel.split(QLatin1Char('/'));
    QString at = root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        at += QLatin1Char('/') + parts[i];
        const EntryKind kind = entry_kind(at);
        // Below a missing entry nothing can exist, so no link can follow and the walk ends early.
        if (kind == EntryKind::Missing)
            return true;
        if (kind == EntryKind::Link)
            return refuse(error, QStringLiteral("路径经过安装文件夹中的一个符号链接：%1").arg(shown_path(rel)),
                          QStringLiteral("path leads through a symbolic link in the installation: '%1'").arg(shown_path(rel)));
        if (kind != EntryKind::Dir) {
            if (!needs_folders)
                return true;
            // Names the part of the path that is in the way: for "bin/app/x.so" with a file at
            // bin/app, `i` is 1 and this gives "bin/app".
            const QString file = shown_path(parts.mid(0, i + 1).join(QLatin1Char('/')));
            return refuse(error, QStringLiteral("路径需要在 %1 处有一个文件夹，但安装文件夹中那里是一个文件：%2").arg(file, shown_path(rel)),
                          QStringLiteral("package member needs a folder where the installation has a file: '%1' (for '%2')")
                              .arg(file, shown_path(rel)));
        }
    }
    return true;
}

// True when the file system can hold `rel` wherever an apply puts it: each
// name, with the suffix of the temporary copies made beside it, within the
// limit of one name, and the whole path in the staging folder (the longest
// place it takes) within the limit of a path.
bool fits_file_system(const QString& root, const QString& rel, Failure* error)
{
    // The suffix is taken off the limit for names and added to the length of the staged path, so
    // both tests leave room for a temporary copy's name.
    const qsizetype suffix = qsizetype(std::strlen(kTempSuffix));
    const qsizetype name_max = NAME_MAX - suffix;
    for (const QString& part : rel.split(QLatin1Char('/'))) {
        // The limits count encoded bytes, not characters: in UTF-8 a name of 90 Chinese characters
        // takes 270 bytes, which is over a NAME_MAX of 255.
        const qsizetype bytes = QFile::encodeName(part).size();
        if (bytes > name_max)
            return refuse(error, QStringLiteral("更新包中的文件名太长（%1 字节，最多 %2 字节）：%3").arg(bytes).arg(name_max).arg(shown_path(part)),
                          QStringLiteral("name too long in update package (%1 bytes, at most %2): '%3'")
                              .arg(bytes).arg(name_max).arg(shown_path(part)));
    }
    const QString staged = root + QLatin1Char('/') + QLatin1String(kStagingDir) + QLatin1Char('/') + rel;
    const qsizetype bytes = QFile::encodeName(staged).size() + suffix;
    // PATH_MAX counts the terminating null byte, so a path of exactly PATH_MAX bytes is already
    // too long. With 4096 the longest accepted is 4095, the number the message gives.
    if (bytes >= PATH_MAX)
        return refuse(error, QStringLiteral("更新包中的路径太长（解压后 %1 字节，最多 %2 字节）：%3").arg(bytes).arg(PATH_MAX - 1).arg(shown_path(rel)),
                      QStringLiteral("path too long in update package (%1 bytes once unpacked, at most %2): '%3'")
                          .arg(bytes).arg(PATH_MAX - 1).arg(shown_path(rel)));
    return true;
}

} // namespace

// Looks at the text alone and not at the disk; path_stays_inside() does that part. Package members
// and deletion lines go through the same rules, and folder entries must have lost their trailing
// slash before they come here.
bool check_relative_path(const QString& path, Failure* error)
{
    // An archive entry named just "/" also ends here, since inspect_package() chops its slash and
    // leaves nothing.
    if (path.isEmpty())
        return refuse(error, QStringLiteral("路径是空的"), QStringLiteral("empty path in update package"));
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return refuse(error, QStringLiteral("路径含有控制字符：%1").arg(shown_path(path)),
                          QStringLiteral("control character in update package path: '%1'").arg(shown_path(path)));
    }
    // On Linux a backslash is an ordinary character, so a path written with Windows separators,
    // "a\b", would otherwise become one oddly named file instead of b in folder a.
    if (path.contains(QLatin1Char('\\')))
        return refuse(error, QStringLiteral("路径含有反斜杠：%1").arg(shown_path(path)),
                      QStringLiteral("backslash in update package path: '%1'").arg(shown_path(path)));
    // Tested before the split, where a leading slash would show up as an empty first part and get
    // a less fitting message.
    if (path.startsWith(QLatin1Char('/')))
        return refuse(error, QStringLiteral("路径是绝对路径：%1").arg(shown_path(path)),
                      QStringLiteral("absolute path in update package: '%1'").arg(shown_path(path)));
    // Matches one ASCII letter and a colon, so "C:/x" and "C:x" are refused while "ab:c" passes.
    if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter() && path[0].unicode() < 0x80)
        return refuse(error, QStringLiteral("路径带有盘符：%1").arg(shown_path(path)),
                      QStringLiteral("drive letter in update package path: '%1'").arg(shown_path(path)));
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        // An empty part comes from a doubled or trailing slash, as in "a//b". Dots are refused
        // wherever they stand: "a/../b" fails although it would resolve inside the folder.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return refuse(error, QStringLiteral("路径指向安装文件夹之外：%1").arg(shown_path(path)),
                          QStringLiteral("path leads out of the installation: '%1'").arg(shown_path(path)));
        // Holds for folder names as well as file names, since each part is tested; such a name
        // could collide with a temporary copy made beside an installed file.
        if (part.endsWith(QLatin1String(kTempSuffix)))
            return refuse(error, QStringLiteral("路径用了更新程序临时文件的名称：%1").arg(shown_path(path)),
                          QStringLiteral("reserved name in update package path: '%1'").arg(shown_path(path)));
    }
    // The working files stand at the top of the installation, so only the first part is compared.
    // This covers whatever lies below a working folder too, while the same name deeper down is
    // allowed.
    const QString top = parts.first();
    if (top == QLatin1String(kBackupDir) || top == QLatin1String(kStagingDir) || top == QLatin1String(kJournalName)
        || top == QLatin1String(kLockName))
        return refuse(error, QStringLiteral("路径指向更新程序自己的工作文件：%1").arg(shown_path(path)),
                      QStringLiteral("path names the updater's own working files: '%1'").arg(shown_path(path)));
    return true;
}

// `lines` is written only when the whole list is good; one bad line refuses all of it. Blank lines
// are skipped, and repeated lines are kept.
bool parse_deleted_list(const QByteArray& bytes, QStringList* lines, Failure* error)
{
    QByteArray body = bytes;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    // Stateless makes a character cut off at the end of the data an error, instead of something to
    // be completed by a later call.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(body);
    // The decoder runs when its result is turned into the QString above, so the error flag means
    // something only from here on.
    if (decode.hasError())
        return refuse(error, QStringLiteral("删除清单 deleted_files.txt 的文字编码无法识别"),
                      QStringLiteral("deleted_files.txt is not valid UTF-8 text"));
    QString normalised = text;
    // CRLF goes first so that it counts as one line end; the next replacement then turns the
    // remaining lone CRs into line ends as well.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList out;
    const QStringList raw = normalised.split(QLatin1Char('\n'));
    for (const QString& line : raw) {
        // Trimming comes before the path check, so a tab or space at either end of a line is
        // dropped, not refused. A name that really begins or ends with a space cannot be listed.
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        Failure why;
        if (!check_relative_path(trimmed, &why))
            return failed(error, of_list_line(why));
        out.append(trimmed);
    }
    *lines = out;
    return true;
}

// Writes nothing to disk, and fills `plan` only when every check has passed, so after a refusal
// the caller's plan is as it was. Checks on the archive's entries come first, those against the
// installation next, the deletion list last.
bool inspect_package(const QString& zip_path, const QString& install_dir, const QString& self_name,
                     const PackageLimits& limits, PackagePlan* plan, Failure* error)
{
    ZipPtr z = open_zip(zip_path, error);
    if (!z)
        return false;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    // The count takes in folder entries and the deletion list, not just the files to install.
    // Exactly max_members is still accepted.
    if (count < 0 || count > limits.max_members)
        return refuse(error, QStringLiteral("更新包中的文件太多（%1 个，最多 %2 个）：%3").arg(count).arg(limits.max_members).arg(shown_path(zip_path)),
                      QStringLiteral("update package holds too many members (%1): '%2'").arg(count).arg(zip_path));

    PackagePlan out;
    QSet<QString> files;
    QSet<QString> folders;  // every folder the members imply
    // An index of -1 means that no list has been found at the root so far.
    qint64 list_index = -1, list_size = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip marks in `valid` which fields it filled in, so each field is used only after its
        // flag has been tested.
        if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return refuse(error, QStringLiteral("更新包的目录已损坏，第 %1 项无法读取：%2").arg(i + 1).arg(shown_path(zip_path)),
                          QStringLiteral("cannot read package entry %1: %2").arg(i).arg(QString::fromUtf8(zip_strerror(z.get()))));
        QString name = QString::fromUtf8(st.name);
        const bool is_folder = name.endsWith(QLatin1Char('/'));
        if (is_folder)
            name.chop(1);
        Failure why;
        if (!check_relative_path(name, &why))
            return failed(error, of_member(why));

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Stays -1 when the archive records no Unix permissions for the member.
        int mode = -1;
        if (zip_file_get_external_attributes(z.get(), zip_uint64_t(i), 0, &opsys, &attributes) == 0
            && opsys == ZIP_OPSYS_UNIX) {
            // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
            // regular file with mode 0755. The mask drops the setuid, setgid and sticky bits.
            if ((attributes >> 16) & 0777)
                mode = int((attributes >> 16) & 0777);
            // The kind the member was packed as (0: none recorded), told by
            // the same names as a kind on disk.
            const mode_t type = mode_t(attributes >> 16) & S_IFMT;
            const files::Kind kind = files::kind_of(type);
            if (kind == files::Kind::SymbolicLink)
                return refuse(error, QStringLiteral("更新包中有符号链接：%1").arg(shown_path(name)),
                              QStringLiteral("symbolic link in update package: '%1'").arg(shown_path(name)));
            // A folder must be named as one: an entry recorded as a folder but without the
            // trailing slash is refused. A type of 0 means the archive recorded permissions at
            // most, and that is accepted.
            const bool allowed = type == 0 || kind == files::Kind::Regular || (is_folder && kind == files::Kind::Folder);
            if (!allowed)
                return refuse(error, QStringLiteral("更新包中有特殊文件（既不是普通文件也不是文件夹）：%1").arg(shown_path(name)),
                              QStringLiteral("special file in update package: '%1'").arg(shown_path(name)));
        }
        if (is_folder)
            continue;  // empty folders are not carried over
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return refuse(error, QStringLiteral("更新包中的文件是加密的：%1").arg(shown_path(name)),
                          QStringLiteral("encrypted member in update package: '%1'").arg(shown_path(name)));
        // The second argument of 0 asks whether this libzip can unpack the method, not whether it
        // can pack with it.
        if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
            return refuse(error, QStringLiteral("更新包中的文件用了不支持的压缩方式：%1").arg(shown_path(name)),
                          QStringLiteral("unsupported compression in update package: '%1'").arg(shown_path(name)));
        // Compared as unsigned, before any cast: a declared size above the qint64 range is refused
        // here instead of turning negative below.
        if (!(st.valid & ZIP_STAT_SIZE) || st.size > zip_uint64_t(limits.max_member_bytes))
            return refuse(error, QStringLiteral("更新包中的文件超过大小上限 %1 字节：%2").arg(limits.max_member_bytes).arg(shown_path(name)),
                          QStringLiteral("package member over the size limit of %1 bytes: '%2'").arg(limits.max_member_bytes).arg(shown_path(name)));
        // The deletion list, and any list below the root, count towards the total as well. Testing
        // after each addition keeps the sum from running far past the limit.
        out.total_bytes += qint64(st.size);
        if (out.total_bytes > limits.max_total_bytes)
            return refuse(error, QStringLiteral("更新包解压后超过 %1 字节：%2").arg(limits.max_total_bytes).arg(shown_path(zip_path)),
                          QStringLiteral("update package unpacks to more than %1 bytes: '%2'").arg(limits.max_total_bytes).arg(zip_path));

        const QString base = name.section(QLatin1Char('/'), -1);
        // The root list stays out of `files`, so it is read later but not installed.
        if (name == QLatin1String(kDeletedList)) {
            list_index = i;
            list_size = qint64(st.size);
            continue;
        }
        if (base == QLatin1String(kDeletedList))
            continue;  // a list below the root is neither installed nor read
        if (files.contains(name))
            return refuse(error, QStringLiteral("更新包中同一个文件出现了两次：%1").arg(shown_path(name)),
                          QStringLiteral("member listed twice in update package: '%1'").arg(shown_path(name)));
        files.insert(name);
        // Collects each folder above the file: "a/b/c.txt" adds "a" and "a/b".
        for (qsizetype slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(name.left(slash));
        PackageMember m;
        m.index = i;
        m.path = name;
        m.size = qint64(st.size);
        // 0 stands for an unknown time; unpack_package() then leaves the file with the time of its
        // writing.
        m.mtime = (st.valid & ZIP_STAT_MTIME) ? qint64(st.mtime) : 0;
        m.mode = mode;
        out.files.append(m);
    }
    // A second pass, because `folders` is complete only once all entries are seen: a file "a" may
    // be listed before "a/b", which makes "a" a folder too.
    for (const PackageMember& m : std::as_const(out.files)) {
        if (!fits_file_system(install_dir, m.path, error))
            return false;
        if (folders.contains(m.path))
            return refuse(error, QStringLiteral("更新包中同一个路径既是文件又是文件夹：%1").arg(shown_path(m.path)),
                          QStringLiteral("package member is both a file and a folder: '%1'").arg(shown_path(m.path)));
        Failure why;
        if (!path_stays_inside(install_dir, m.path, true, &why))
            return failed(error, of_member(why));
        // path_stays_inside() leaves the last part out, so a folder standing where the file should
        // go is caught here.
        if (entry_kind(install_dir + QLatin1Char('/') + m.path) == EntryKind::Dir)
            return refuse(error, QStringLiteral("更新包中的文件会替换安装文件夹中的一个文件夹：%1").arg(shown_path(m.path)),
                          QStringLiteral("package member would replace a folder: '%1'").arg(shown_path(m.path)));
    }

    // The list is required even when nothing is to be deleted; an empty one is accepted and gives
    // no deletions.
    if (list_index < 0)
        return refuse(error, QStringLiteral("更新包的根目录下没有删除清单 deleted_files.txt：%1").arg(shown_path(zip_path)),
                      QStringLiteral("update package has no deleted_files.txt at its root: '%1'").arg(zip_path));
    // Tested before the list is read, because read_member() gathers it whole in memory.
    if (list_size > limits.max_list_bytes)
        return refuse(error, QStringLiteral("删除清单 deleted_files.txt 超过大小上限 %1 字节").arg(limits.max_list_bytes),
                      QStringLiteral("deleted_files.txt is over the size limit of %1 bytes").arg(limits.max_list_bytes));
    QByteArray list;
    if (!read_member(z.get(), list_index, list_size, QLatin1String(kDeletedList), &list, -1, error))
        return false;
    if (!parse_deleted_list(list, &out.deletions, error))
        return false;
    for (const QString& line : std::as_const(out.deletions)) {
        if (line == self_name)
            return refuse(error, QStringLiteral("删除清单 deleted_files.txt 要删除更新程序自己：%1").arg(shown_path(line)),
                          QStringLiteral("deleted_files.txt names the updater itself: '%1'").arg(shown_path(line)));
        // `folders` catches a folder that this package would bring and that is not on disk yet:
        // with a member "lib/x.so", the line "lib" is refused even on an installation without lib.
        if (folders.contains(line) || entry_kind(install_dir + QLatin1Char('/') + line) == EntryKind::Dir)
            return refuse(error, QStringLiteral("删除清单 deleted_files.txt 中的一行是文件夹，不是文件：%1").arg(shown_path(line)),
                          QStringLiteral("deleted_files.txt names a folder: '%1'").arg(shown_path(line)));
        Failure why;
        // With needs_folders false, a line whose parent is missing or is a file passes, since
        // there is nothing at that path to delete.
        if (!path_stays_inside(install_dir, line, false, &why))
            return failed(error, of_list_line(why));
    }
    *plan = out;
    return true;
}

namespace {

// Runs `read(zip, member)` on every planned member, in archive order, each
// within the size limit; stops at the first that fails.
template <class Read>
bool each_member(const QString& zip_path, const PackagePlan& plan, const PackageLimits& limits, Failure* error, Read read)
{
    ZipPtr z = open_zip(zip_path, error);
    if (!z)
        return false;
    for (const PackageMember& m : plan.files) {
        // The limits come in separately from the plan and need not be those it was made with, so
        // the size is tested again.
        if (m.size > limits.max_member_bytes)
            return refuse(error, QStringLiteral("更新包中的文件超过大小上限 %1 字节：%2").arg(limits.max_member_bytes).arg(shown_path(m.path)),
                          QStringLiteral("package member over the size limit of %1 bytes: '%2'").arg(limits.max_member_bytes).arg(shown_path(m.path)));
        // The callback fills `error` itself, so its failure is passed on without another text.
        if (!read(z.get(), m))
            return false;
    }
    return true;
}

} // namespace

// Unpacks each planned member without keeping the data, so a wrong checksum or size comes to light
// before anything is written.
bool verify_package(const QString& zip_path, const PackagePlan& plan, const PackageLimits& limits, Failure* error)
{
    return each_member(zip_path, plan, limits, error, [error](zip_t* z, const PackageMember& m) {
        return read_member(z, m.index, m.size, m.path, nullptr, -1, error);
    });
}

// On failure the files unpacked so far stay in `staging`. The planned mode is not applied here:
// the files are created with 0600 at most.
bool unpack_package(const QString& zip_path, const PackagePlan& plan, const QString& staging,
                    const PackageLimits& limits, Failure* error)
{
    return each_member(zip_path, plan, limits, error, [&](zip_t* z, const PackageMember& m) {
        const QString target = staging + QLatin1Char('/') + m.path;
        // Takes the path without its last part: "staging/a/b.txt" needs "staging/a", and a file at
        // the top needs just the staging folder.
        if (!make_dirs(target.section(QLatin1Char('/'), 0, -2), error))
            return false;
        // A new file of its own: nothing that stands at the name is written through.
        const files::Opened staged = files::open_regular(AT_FDCWD, QFile::encodeName(target).constData(),
                                                         O_WRONLY | O_CREAT | O_EXCL, files::Links::Refuse, 0600);
        // O_EXCL makes an existing file an error, so unpacking a second time into a staging folder
        // that still holds these files fails here.
        if (!staged)
            return failed(error, errno_failure(staged.error, target, QStringLiteral("无法解压更新包中的文件")));
        const bool ok = read_member(z, m.index, m.size, m.path, nullptr, staged.fd.get(), error);
        // Set after the last write, since writing would move the time on again. The result of
        // futimens() is not looked at: a file that keeps its own time does not fail the update.
        if (ok && m.mtime > 0) {
            // Access and modification time get the same value, in whole seconds.
            const struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
            ::futimens(staged.fd.get(), times);
        }
        // Closed here; made durable with the backup, before the journal moves on.
        return ok;
    });
}

} // namespace updater
