#include "modules/search_module/search/index_file.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/index_io.h>

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// fsync of the folder makes the rename itself durable.
void sync_folder(const QByteArray& folder)
{
    const int fd = ::open(folder.isEmpty() ? "." : folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

QString folder_index_path(const QString& data_index_folder, qint64 folder_id)
{
    return data_index_folder + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".index");
}

void write_index_atomically(const faiss::Index& index, const QString& path)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    QByteArray temp_name = target + ".XXXXXX";
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0)
        throw IndexError("write_index " + path.toStdString() + ": cannot create a temporary file: "
                         + errno_text(errno).toStdString());
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    auto fail = [&](const std::string& why) {
        std::fclose(f);
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + why);
    };
    try {
        faiss::write_index(&index, f);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)
        fail(errno_text(errno).toStdString());
    // mkostemp makes the file 0600; an index file is as readable as any other.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(f), 0666 & ~mask);
    if (std::fclose(f) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    if (::rename(temp_name.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp_name.constData());
        throw IndexError("write_index " + path.toStdString() + ": " + errno_text(err).toStdString());
    }
    sync_folder(folder);
}

std::unique_ptr<faiss::Index> read_index_file(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    std::FILE* f = std::fopen(name.constData(), "rbe");
    if (!f)
        throw IndexError(path.toStdString() + ": " + errno_text(errno).toStdString());
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    return std::unique_ptr<faiss::Index>(faiss::read_index(f));
}

std::unique_ptr<faiss::Index> new_id_map_index(int dim)
{
    auto flat = new faiss::IndexFlatIP(dim);
    auto map = std::make_unique<faiss::IndexIDMap2>(flat);
    map->own_fields = true;
    return map;
}

std::optional<FileStamp> file_stamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}
