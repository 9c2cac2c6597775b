/*
 * Works out where a picture's thumbnail lies and provides the texts and checks that go with
 * picture files: size, modification time, short name and digest. A thumbnail path is made from the
 * configured folder, the folder's id and the picture's place below that folder, and nothing
 * records it. Creating and deleting therefore both go through get_thumbnail_path and must give it
 * the same folder and id. Failures differ by purpose: the display texts come back empty, while the
 * digest and the deletion throw.
 */
#include "modules/libs/core/thumbnail_paths.h"

#include "modules/libs/core/file_names.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/core/py_text.h"
#include "modules/settings/setting_change_value.h"
#include "platform/file_device.h"
#include "platform/file_primitives.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <ctime>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

// Paths are also split at this character, so the paths given to get_thumbnail_path have to use it.
QChar library_path_separator()
{
#ifdef Q_OS_WIN
    return QLatin1Char('\\');
#else
    return QLatin1Char('/');
#endif
}

namespace {

QString thumbnail_folder_setting()
{
    return SettingChangeValueFactory::create_setting_change_value().get_text("thumbnail_folder");
}

// Accepts both kinds on every platform, because the configured folder may end with either.
bool ends_with_separator(const QString& part)
{
    return part.endsWith(QLatin1Char('/')) || part.endsWith(QLatin1Char('\\'));
}

// Joins like a path library would: one separator between parts, none added
// after a part that already ends with one.
QString join_path(const QStringList& parts)
{
    QString out;
    for (const QString& part : parts) {
        if (!out.isEmpty() && !ends_with_separator(out))
            out += library_path_separator();
        out += part;
    }
    return out;
}

// The thumbnail file's own name: the picture's name and ".jpg", shortened
// when it would pass the file system's limit of 255 bytes together with the
// suffix of the temporary file it is written through (".tmp-XXXXXX"). The
// shortened name keeps its head and ends with a hash of the whole name, so
// it is the same on every call and differs between pictures.
QString thumbnail_file_name(const QString& picture_name)
{
    constexpr qsizetype kMaxBytes = 255 - 11;
    const QString full = picture_name + QStringLiteral(".jpg");
    // The limit counts bytes of the encoded name, not characters: 100 Chinese characters already
    // take 300 bytes in UTF-8.
    if (QFile::encodeName(full).size() <= kMaxBytes)
        return full;
    // The tail takes 1 + 16 + 4 = 21 of the 244 bytes, which leaves 223 for the head.
    const QString tail = QStringLiteral("~")
                         + QString::fromLatin1(
                               QCryptographicHash::hash(picture_name.toUtf8(), QCryptographicHash::Md5).toHex().left(16))
                         + QStringLiteral(".jpg");
    return fit_file_name(picture_name, tail, int(kMaxBytes));
}

} // namespace

// With the thumbnail folder "/t" and id 7, folder "/pics/a" splits into 3 pieces.
// "/pics/a/b/c.png" without its first 3 pieces is "b/c.png", and the result is "/t/7/b/c.png.jpg".
// The pieces are dropped by count and not compared, so the picture must lie below the folder.
QString get_thumbnail_path(std::int64_t folder_id, const QString& folder_path, const QString& image_path,
                           bool make_dirs)
{
    const QString thumbnail_folder = thumbnail_folder_setting();
    const QChar sep = library_path_separator();

    QStringList folder_parts = folder_path.split(sep);
    // A folder path with a trailing separator (a drive or file-system root)
    // would otherwise count one empty piece too many and drop the file name
    // of every picture directly inside it, giving them all one thumbnail.
    while (folder_parts.size() > 1 && folder_parts.last().isEmpty())
        folder_parts.removeLast();
    const qsizetype n = folder_parts.size();

    QStringList image_parts = image_path.split(sep).mid(n);
    if (image_parts.isEmpty())
        image_parts << QString();
    // Keeps the picture's own extension before ".jpg", so "c.png" and "c.bmp" in one folder get
    // separate thumbnails.
    image_parts.last() = thumbnail_file_name(image_parts.last());
    const QString relative = image_parts.join(sep);
    const QString thumbnail_path = join_path({thumbnail_folder, QString::number(folder_id), relative});

    if (make_dirs) {
        const QString parent = QFileInfo(thumbnail_path).absolutePath();
        // A failed mkpath is accepted when the folder is there anyway, for example because another
        // thread has just made it.
        if (!QDir().mkpath(parent) && !QFileInfo(parent).isDir())
            throw std::runtime_error("cannot create folder " + parent.toStdString());
    }
    oriventa::console_line(QStringLiteral("get_thumbnail_path ") + folder_path + QLatin1Char(' ') + thumbnail_path
                           + QLatin1Char(' ') + relative);
    return thumbnail_path;
}

// The unit is chosen before rounding, so 1048575 bytes read "1024.0K" and not "1.0M". Below 1024
// the count is shown whole, as in "1023B".
QString byte2k(std::int64_t image_file_size)
{
    const std::int64_t n = image_file_size;
    if (n < 1024)
        return QString::number(n) + QLatin1Char('B');
    double divisor = 1024.0;
    QChar unit = QLatin1Char('K');
    if (n >= 1073741824LL) {
        divisor = 1073741824.0;
        unit = QLatin1Char('G');
    } else if (n >= 1048576LL) {
        divisor = 1048576.0;
        unit = QLatin1Char('M');
    }
    // printf rounds the exact binary value half-to-even, as round(x, 2) does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(n) / divisor);
    // Reading the text back as a number drops the padding zeros: 1536 bytes go from "1.50" to
    // "1.5K".
    return QString::fromStdString(py_float_repr(std::strtod(buf, nullptr))) + unit;
}

QString get_file_size(const QString& path)
{
    try {
        // Qt reports size 0 for a file that does not exist, so that case reads "0B"; the empty
        // text is left for exceptions.
        return byte2k(QFileInfo(path).size());
    } catch (...) {
        return {};
    }
}

// The reason for a failure goes to the console only; the caller just gets an empty text.
QString get_update_time(const QString& path)
{
    const QFileInfo info(path);
    QString error;
    if (path.isEmpty()) {
        error = QStringLiteral("No such file or directory: ''");
    } else if (!info.exists()) {
        // Asked only for the system's own wording of the reason, such as a denied permission; when
        // it gives none, the fixed text is used.
        std::error_code ec;
        (void)std::filesystem::status(std::filesystem::path(path.toStdU16String()), ec);
        error = (ec ? QString::fromStdString(ec.message()) : QStringLiteral("No such file or directory"))
                + QStringLiteral(": '") + path + QLatin1Char('\'');
    } else {
        const QDateTime modified = info.lastModified();  // follows links
        if (modified.isValid())
            return modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        error = QStringLiteral("cannot read the modification time of '") + path + QLatin1Char('\'');
    }
    oriventa::console_line(QStringLiteral("get_update_time ") + error);
    return {};
}

// The clock is read before the file, so the noted time is never later than the look itself.
// unchanged_since measures its waiting time from it and thus errs towards "changed".
ModificationStamp modification_stamp(const QString& path)
{
    ModificationStamp stamp;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.looked_at_ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    struct stat st {};
    // On failure `ok` stays false, and unchanged_since then never reports the file as unchanged.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.ok = true;
    stamp.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

bool unchanged_since(const ModificationStamp& before, const ModificationStamp& now)
{
    constexpr std::int64_t kSecond = 1000000000;
    // Any difference counts, also a step back in time, as when an older copy is put in place.
    if (!before.ok || !now.ok || before.modified_ns != now.modified_ns)
        return false;
    // No fraction of a second: a change after the look may have been given
    // the very same time.
    if (before.modified_ns % kSecond == 0)
        return before.looked_at_ns >= before.modified_ns + 2 * kSecond;
    return true;
}

namespace {

// Letters of every script weigh one, Chinese characters included. A space, a dot or an emoji
// weighs two.
bool weighs_one(char32_t c)
{
    if (QChar::isLetter(c) || QChar::isNumber(c))
        return true;
    switch (c) {
    case U'_': case U'-': case U'(': case U')': case U'[': case U']':
    case U'@': case U'^': case U'$': case U'#':
        return true;
    default:
        return false;
    }
}

QString last_component(const QString& path)
{
    QString trimmed = path;
    const auto is_sep = [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\');
    };
    // Trailing separators are dropped first, so "/a/b/" gives "b". A lone "/" is kept by the size
    // check and gives an empty name.
    while (trimmed.size() > 1 && is_sep(trimmed.back()))
        trimmed.chop(1);
    qsizetype start = trimmed.size();
    while (start > 0 && !is_sep(trimmed.at(start - 1)))
        --start;
    return trimmed.mid(start);
}

} // namespace

QString get_file_name(const QString& filename, int max_length)
{
    QString stem = last_component(filename);
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    // A dot at the very start or end does not mark an extension: ".profile" and "name." stay
    // whole, and "a.tar.gz" becomes "a.tar".
    if (dot > 0 && dot < stem.size() - 1)
        stem.truncate(dot);

    // 64-bit so that any max_length, however small, compares without overflow.
    const std::int64_t limit = std::int64_t(max_length) - 1;
    QString result;
    std::int64_t weight = 0;
    // Goes by whole code points, so a character stored as a surrogate pair is never cut in half.
    for (const char32_t c : stem.toUcs4()) {
        const int w = weighs_one(c) ? 1 : 2;
        // With max_length 5 the limit is 4: "abcd" stays as it is and "abcde" becomes "abcd..".
        // The two dots are not counted in the weight.
        if (weight + w > limit) {
            result += QStringLiteral("..");
            break;
        }
        result += QString::fromUcs4(&c, 1);
        weight += w;
    }
    return result;
}

QString md5_for_file(const QString& file_path, std::int64_t block_size)
{
    // Only a regular file (links followed), never waiting on a pipe put at
    // the name; its digest is of what this opened.
    const files::Opened opened =
        files::open_regular(AT_FDCWD, QFile::encodeName(file_path).constData(), O_RDONLY, files::Links::Follow);
    if (!opened)
        throw std::runtime_error("md5_for_file: " + files::failure_text(opened) + ": " + file_path.toStdString());
    const std::unique_ptr<QFile> device = files::read_device(opened.fd.get());
    if (!device)
        throw std::runtime_error("md5_for_file: no descriptor left to read it: " + file_path.toStdString());
    QFile& file = *device;
    // A block size of 0 would make the first read come back empty, which the loop takes for the
    // end of the file.
    if (block_size <= 0)
        block_size = 1048576;
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (;;) {
        const QByteArray block = file.read(block_size);
        if (block.isEmpty()) {
            // An empty block means either the end or a failed read. Without this check a read
            // error would pass off the digest of the first part as that of the file.
            if (file.error() != QFileDevice::NoError)
                throw std::runtime_error("md5_for_file: " + file.errorString().toStdString());
            break;
        }
        hash.addData(block);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Names the file by a hash of the whole picture path, directly in the thumbnail folder, so neither
// folder id nor subfolders play a part.
QString get_thumbnail_path_old(const QString& image_path)
{
    const QByteArray digest = QCryptographicHash::hash(image_path.toUtf8(), QCryptographicHash::Md5).toHex();
    return join_path({thumbnail_folder_setting(), QString::fromLatin1(digest) + QStringLiteral(".jpg")});
}

void del_thumbnail_path(const QString& folder_path, const QStringList& image_paths, const FolderIdLookup& folder_id_of)
{
    oriventa::console_line(QStringLiteral("del_thumbnail_path [") + image_paths.join(QStringLiteral(", "))
                           + QLatin1Char(']'));
    if (!folder_id_of)
        throw std::invalid_argument("del_thumbnail_path: no folder id lookup");
    const std::optional<std::int64_t> folder_id = folder_id_of(folder_path);
    // Without an id no thumbnail path can be formed, so an unknown folder ends the call with
    // nothing deleted.
    if (!folder_id)
        return;
    for (const QString& image_path : image_paths) {
        // Passes false so that looking for a thumbnail does not create folders for it.
        const QString thumbnail = get_thumbnail_path(*folder_id, folder_path, image_path, false);
        QFile file(thumbnail);
        // The second look accepts a file that someone else removed in the meantime. A real failure
        // throws at once and leaves the remaining pictures' thumbnails in place.
        if (file.exists() && !file.remove() && file.exists())
            throw std::runtime_error("cannot delete " + thumbnail.toStdString() + ": " + file.errorString().toStdString());
    }
}
