/*
 * Puts bytes on disk under a temporary name beside the target and renames that over the target,
 * either in one call or split between StagedFile::stage and finish. Both ways share
 * create_temporary and write_all. Their messages come from file_error, which reads errno, so each
 * message is built before the cleanup calls can overwrite it. A StagedFile owns its temporary file
 * while temp_ is non-empty; finish, a move or the destructor ends that ownership.
 */
#include "modules/save_data_processs/atomic_file.h"

#include "platform/file_primitives.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void sync_parent_folder(const QString& path)
{
    sync_directory(QFileInfo(path).absolutePath());
}

void sync_directory(const QString& folder)
{
    files::sync_folder(QFile::encodeName(folder).constData());
}

namespace {

// Writes all of `bytes` to `fd`; false with errno set.
bool write_all(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is filled in for the caller's message.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        // A write may take only part: if 4 of 10 bytes went out, p moves on by 4 and the loop
        // offers the other 6.
        p += n;
        left -= n;
    }
    return true;
}

QString file_error(const char* what, const QString& path)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromStdString(files::errno_text(errno))
           + QStringLiteral(" (") + path + QLatin1Char(')');
}

// Creates the temporary file beside `path` that becomes it; the descriptor,
// or -1 with `error` set.
int create_temporary(const QString& path, QByteArray* temp, QString* error)
{
    *temp = QFile::encodeName(path) + ".tmp-XXXXXX";
    // The call replaces the X characters inside `temp`, so the caller reads the real name from
    // there. The file starts with mode 0600, which is why the writers widen it with fchmod.
    const int fd = ::mkostemp(temp->data(), O_CLOEXEC);
    if (fd < 0 && error)
        *error = file_error("cannot create a temporary file", path);
    return fd;
}

} // namespace

StagedFile::~StagedFile()
{
    if (!temp_.isEmpty())
        ::unlink(temp_.constData());
}

StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)), temp_(std::move(other.temp_))
{
    // An empty temp_ marks the source as owning nothing; otherwise its destructor would unlink the
    // file that now belongs here.
    other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        // A file still staged here is dropped first, since its name is about to be overwritten.
        if (!temp_.isEmpty())
            ::unlink(temp_.constData());
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
    }
    return *this;
}

StagedFile StagedFile::stage(const QString& path, const QByteArray& bytes, QString* error)
{
    StagedFile staged;
    QByteArray temp;
    const int fd = create_temporary(path, &temp, error);
    if (fd < 0)
        return staged;
    if (!write_all(fd, bytes) || ::fchmod(fd, 0644) != 0) {
        if (error)
            *error = file_error("cannot write", path);
        ::close(fd);
        ::unlink(temp.constData());
        return staged;
    }
    // The disk writes start now, for every file of the group; the sync in
    // finish() then mostly waits for what is already under way.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) {
        if (error)
            *error = file_error("cannot close", path);
        ::unlink(temp.constData());
        return staged;
    }
    // Only a fully written and closed file is recorded; the earlier returns hand back an object
    // whose is_staged() is false.
    staged.path_ = path;
    staged.temp_ = std::move(temp);
    return staged;
}

bool StagedFile::finish(QString* error)
{
    if (temp_.isEmpty()) {
        if (error)
            *error = QStringLiteral("nothing staged for ") + path_;
        return false;
    }
    auto fail = [&](const char* what) {
        if (error)
            *error = file_error(what, path_);
        ::unlink(temp_.constData());
        temp_.clear();
        return false;
    };
    {
        // stage() closed its descriptor, so the file is opened again by name; fsync also works
        // through a read-only descriptor.
        const files::Opened staged = files::open_regular(AT_FDCWD, temp_.constData(), O_RDONLY, files::Links::Follow);
        if (!staged) {
            // file_error takes its reason from errno, so the stored code is put there.
            errno = staged.error;
            return fail("cannot open the temporary file");
        }
        if (::fsync(staged.fd.get()) != 0)
            return fail("cannot sync");
    }
    if (::rename(temp_.constData(), QFile::encodeName(path_).constData()) != 0)
        return fail("cannot rename");
    // The temporary name no longer exists, so the destructor must not unlink it; a second finish()
    // reports that nothing is staged.
    temp_.clear();
    return true;
}

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error, bool sync_folder)
{
    QByteArray temp;
    const int fd = create_temporary(path, &temp, error);
    if (fd < 0)
        return false;
    auto fail = [&](const char* what) {
        if (error)
            *error = file_error(what, path);
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    };
    if (!write_all(fd, bytes))
        return fail("cannot write");
    // The sync has to precede the rename, or a crash could leave the target's name on incomplete
    // contents.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
        return fail("cannot sync");
    // `fail` is not used from here on because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        if (error)
            *error = file_error("cannot close", path);
        ::unlink(temp.constData());
        return false;
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        if (error)
            *error = file_error("cannot rename", path);
        ::unlink(temp.constData());
        return false;
    }
    if (sync_folder)
        sync_parent_folder(path);
    return true;
}
