/*
 * Collects pictures from a folder tree and puts them one at a time into an output folder.
 * search_images_in_directory() yields each path as text and as raw bytes; place_picture() takes
 * the bytes and tries name after name, leaving it to the rename or the exclusive create to report
 * a taken one, so there is no gap between check and use. A move across file systems becomes copy,
 * sync and unlink, with its steps told to an observer shared by the process under one mutex.
 * ReadablePath serves readers that need a text path for a file whose name does not survive
 * decoding.
 */
#include "modules/window_utils/search_tools/face_sorting.h"

#include "modules/app_settings/app_settings.h"
#include "platform/file_primitives.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString errno_text(int e) { return QString::fromStdString(files::errno_text(e)); }

std::mutex observer_mutex;
std::function<void(const QString&)>& move_observer()
{
    static std::function<void(const QString&)> observer;
    return observer;
}

void tell_move_step(const QString& step)
{
    // The lock is held during the call: an observer must not set another observer from inside, and
    // a replaced one is no longer running once the setter returns.
    std::lock_guard lock(observer_mutex);
    if (move_observer())
        move_observer()(step);
}

// fsync of a folder's entries; 0 or the error.
int sync_folder(const QByteArray& folder)
{
    return files::sync_folder(folder.constData());
}

QByteArray parent_of(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

QByteArray name_of(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

// "name (n).ext" on the name's bytes.
QByteArray numbered_native_name(const QByteArray& file_name, int n)
{
    // "a.tar.gz" with 2 becomes "a.tar (2).gz"; ".cover", whose only dot comes first, becomes
    // ".cover (2)".
    const int dot = file_name.lastIndexOf('.');
    const QByteArray number = " (" + QByteArray::number(n) + ")";
    return dot <= 0 ? file_name + number : file_name.left(dot) + number + file_name.mid(dot);
}

// Copies into a new file (O_EXCL), then gives it the source's permission
// bits and access and modification times; with `durable` the copy is synced
// to the disk before it counts as done.
int copy_no_replace(const QByteArray& from, const QByteArray& to, bool durable = false)
{
    const files::Opened source = files::open_regular(AT_FDCWD, from.constData(), O_RDONLY, files::Links::Follow);
    if (!source)
        return source.error;
    const struct stat& st = source.st;
    const int in = source.fd.get();
    // An existing target fails here with EEXIST, which place_picture() reads as a taken name.
    // Nothing has been created then, so the early return leaves nothing to remove.
    files::Opened copy = files::open_regular(AT_FDCWD, to.constData(), O_WRONLY | O_CREAT | O_EXCL,
                                             files::Links::Refuse, st.st_mode & 07777);
    if (!copy)
        return copy.error;
    const int out = copy.fd.release();
    int error = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            done += w;
        }
        if (error)
            break;
    }
    // The mode given at creation is cut by the umask, for instance 0666 to 0644, so it is set
    // again on the open file.
    if (!error && fchmod(out, st.st_mode & 07777) != 0)
        error = errno;
    // Set after the last write, which would change the modification time again, and before fsync,
    // so the sync covers them.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!error && futimens(out, times) != 0)
        error = errno;
    if (!error && durable && fsync(out) != 0)
        error = errno;
    if (close(out) != 0 && !error)
        error = errno;
    if (error)
        unlink(to.constData());
    return error;
}

}  // namespace

bool is_picture_name(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot that is the first or the last character gives no extension.
    if (dot <= 0 || dot == name.size() - 1)
        return false;
    return Settings::ALLOWED_IMAGE_FORMATS_END_WITH.contains(name.mid(dot + 1).toLower());
}

QString numbered_name(const QString& file_name, int n)
{
    const int dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("%1 (%2)").arg(file_name).arg(n);
    return QStringLiteral("%1 (%2)%3").arg(file_name.left(dot)).arg(n).arg(file_name.mid(dot));
}

PictureWalk search_images_in_directory(const QString& folder, const QString& exclude,
                                       const std::function<void(int)>& found, const std::function<bool()>& stop)
{
    PictureWalk walk;
    std::error_code ec;
    // Paths travel with their bytes as the system has them: a name that is
    // not text in the system's encoding cannot be rebuilt from its text.
    const fs::path root(QFile::encodeName(folder).toStdString());
    const fs::file_status root_status = fs::status(root, ec);
    if (ec || !fs::is_directory(root_status)) {
        walk.error = ec ? QString::fromStdString(ec.message()) : QStringLiteral("不是文件夹：") + folder;
        if (!ec && !fs::exists(root_status))
            walk.error = QStringLiteral("文件夹不存在：") + folder;
        return walk;
    }
    fs::path excluded;
    if (!exclude.isEmpty()) {
        // Resolved so that links and ".." in either path cannot hide that both name the same
        // folder. If this fails, nothing is excluded.
        const fs::path e = fs::weakly_canonical(fs::path(QFile::encodeName(exclude).toStdString()), ec);
        if (!ec)
            excluded = e;
        ec.clear();
    }
    // A stack of folders replaces recursion: the sub-folder found last is read next. A folder is
    // compared with the excluded one when taken off, so the root itself can be excluded too.
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path dir = stack.back();
        stack.pop_back();
        if (!excluded.empty() && fs::weakly_canonical(dir, ec) == excluded) {
            ec.clear();
            continue;
        }
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (stop && stop()) {
                walk.stopped = true;
                return walk;
            }
            const fs::file_status st = it->symlink_status(ec);
            if (ec)
                break;
            if (fs::is_symlink(st))
                continue;
            if (fs::is_directory(st)) {
                stack.push_back(it->path());
                continue;
            }
            const QString name = QFile::decodeName(QByteArray::fromStdString(it->path().filename().native()));
            if (fs::is_regular_file(st) && is_picture_name(name)) {
                const QByteArray native = QByteArray::fromStdString(it->path().native());
                walk.pictures << QFile::decodeName(native);
                walk.native << native;
                if (found)
                    found(int(walk.pictures.size()));
            }
        }
        if (ec) {
            walk.error = QFile::decodeName(QByteArray::fromStdString(dir.native())) + QStringLiteral(": ")
                         + QString::fromStdString(ec.message());
            return walk;
        }
    }
    return walk;
}

QString place_picture(const QByteArray& from, const QString& folder, bool move, QString* error)
{
    const QByteArray name = name_of(from);
    const QByteArray folder_native = QFile::encodeName(folder);
    // With "a.jpg" and "a (1).jpg" taken, the third try writes "a (2).jpg". Only EEXIST leads to
    // another name; another error that remains ends the search.
    for (int n = 0; n < 100000; ++n) {
        const QByteArray to = folder_native + '/' + (n == 0 ? name : numbered_native_name(name, n));
        const QString target = QFile::decodeName(to);
        int e = move ? files::rename_no_replace(AT_FDCWD, from.constData(), AT_FDCWD, to.constData())
                     : copy_no_replace(from, to);
        if (move && e == EXDEV) {
            // Another file system: a copy that cannot replace, on the disk
            // with its folder entry before the source goes, so that no
            // moment leaves the picture only in a cache.
            e = copy_no_replace(from, to, true);
            // If the folder entry cannot be synced, the copy goes and the source stays, so the
            // move fails as a whole.
            if (e == 0 && (e = sync_folder(folder_native)) != 0)
                unlink(to.constData());
            if (e == 0) {
                tell_move_step(QStringLiteral("synced ") + target);
                if (unlink(from.constData()) != 0) {
                    e = errno;
                    // The source could not be removed, so the copy is withdrawn rather than
                    // leaving the picture in two places.
                    unlink(to.constData());
                } else {
                    // The result is not needed: if this removal is lost in a crash, the picture is
                    // there twice, not missing.
                    sync_folder(parent_of(from));
                    tell_move_step(QStringLiteral("removed ") + QFile::decodeName(from));
                }
            }
        }
        if (e == 0)
            return target;
        if (e != EEXIST) {
            if (error)
                *error = target + QStringLiteral(": ") + errno_text(e);
            return {};
        }
    }
    if (error)
        *error = QStringLiteral("no free name for ") + QFile::decodeName(name);
    return {};
}

void set_cross_device_move_observer(std::function<void(const QString& step)> observer)
{
    std::lock_guard lock(observer_mutex);
    move_observer() = std::move(observer);
}

ReadablePath::ReadablePath(const QByteArray& native)
{
    const QString text = QFile::decodeName(native);
    // A name survives only if its text encodes back to the same bytes; a byte that decodes to a
    // replacement character does not.
    if (QFile::encodeName(text) == native) {
        path_ = text;
        return;
    }
    QByteArray target = native;
    // A relative link target is resolved from the link's folder, not from the current one, so it
    // is made absolute.
    if (!target.startsWith('/'))
        target = QFile::encodeName(QDir::currentPath()) + '/' + target;
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/oriventa-name-XXXXXX";
    if (!mkdtemp(folder.data())) {
        error_ = errno_text(errno);
        return;
    }
    // Kept before the link is made, so the destructor removes the folder even when symlink()
    // fails.
    link_folder_ = folder;
    // The extension keeps the reader's choice of decoder.
    const QString suffix = QFileInfo(text).suffix();
    const QByteArray link = folder + "/picture" + (suffix.isEmpty() ? QByteArray() : "." + QFile::encodeName(suffix));
    if (symlink(target.constData(), link.constData()) != 0) {
        error_ = errno_text(errno);
        return;
    }
    path_ = QFile::decodeName(link);
}

ReadablePath::~ReadablePath()
{
    // Without a link folder path_ may be the picture's own path and must not be unlinked.
    if (link_folder_.isEmpty())
        return;
    // rmdir() takes only an empty folder, so the link goes first; unlink() removes the link and
    // not the picture.
    if (!path_.isEmpty())
        unlink(QFile::encodeName(path_).constData());
    rmdir(link_folder_.constData());
}
