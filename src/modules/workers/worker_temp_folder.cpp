#include "modules/workers/worker_temp_folder.h"

#include "modules/libs/log/logger.h"
#include "modules/workers/worker_process.h"
#include "platform/file_primitives.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char g_claimed[4096] = {0};

// Removes a folder tree with async-signal-safe calls only (openat, fstat,
// fstatat, close, unlinkat, getdents64: files::open_folder makes no others
// and allocates nothing), so the SIGTERM handler may use it. Depth is
// bounded: the folder holds converted pictures, at most a folder or two deep.
void remove_tree_at(int parent_fd, const char* name, int depth)
{
    if (depth > 8)
        return;
    if (const files::Opened folder = files::open_folder(parent_fd, name)) {
        const int fd = folder.fd.get();
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                struct Entry {
                    ino64_t ino;
                    off64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(buffer + off);
                off += e->reclen;
                if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0)
                    continue;
                if (::unlinkat(fd, e->name, 0) != 0 && errno == EISDIR)
                    remove_tree_at(fd, e->name, depth + 1);
            }
        }
    }
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void remove_tree(const char* path)
{
    remove_tree_at(AT_FDCWD, path, 0);
}

void on_term(int sig)
{
    if (g_claimed[0])
        remove_tree(g_claimed);
    g_claimed[0] = 0;
    // SA_RESETHAND put the default action back: end as SIGTERM would have.
    ::raise(sig);
}

bool process_is_worker(qint64 pid)
{
    QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmd.open(QIODevice::ReadOnly))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray s = stat.readAll();
        const qsizetype close = s.lastIndexOf(')');
        if (close > 0 && close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X'))
            return false;
    }
    const QByteArray line = cmd.readAll();
    // A live process shows no command line while its exec is still setting
    // the new program up: a worker that has just been started. Its folder
    // is kept; a later sweep sees what it became.
    if (line.isEmpty())
        return true;
    return line.split('\0').contains(QByteArray(kWorkerModeSwitch));
}

} // namespace

void claim_worker_temp_folder()
{
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || std::strlen(tmp) >= sizeof g_claimed)
        return;
    const char* base = std::strrchr(tmp, '/');
    if (!base || std::strncmp(base + 1, kWorkerTempPrefix, std::strlen(kWorkerTempPrefix)) != 0)
        return;
    std::strcpy(g_claimed, tmp);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void remove_claimed_worker_temp_folder()
{
    if (g_claimed[0])
        remove_tree(g_claimed);
    g_claimed[0] = 0;
}

void remove_reaped_worker_folder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const files::Opened folder = files::open_folder(AT_FDCWD, native.constData());
    if (!folder)
        return;
    const int fd = folder.fd.get();
    bool rest_left = false;
    if (DIR* dir = ::fdopendir(::dup(fd))) {
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0
                || std::strcmp(e->d_name, kWorkerTempOwnerFile) == 0)
                continue;
            if (::unlinkat(fd, e->d_name, 0) != 0 && errno == EISDIR)
                remove_tree_at(fd, e->d_name, 1);
        }
        ::closedir(dir);
    }
    if (DIR* dir = ::fdopendir(::dup(fd))) {
        while (const dirent* e = ::readdir(dir))
            rest_left |= std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0
                         && std::strcmp(e->d_name, kWorkerTempOwnerFile) != 0;
        ::closedir(dir);
    }
    if (!rest_left) {
        ::unlinkat(fd, kWorkerTempOwnerFile, 0);
        ::rmdir(native.constData());
    }
}

int remove_stale_worker_folders(const QString& temp_dir, int min_age_ms)
{
    const QDir dir(temp_dir.isEmpty() ? QDir::tempPath() : temp_dir);
    int removed = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QFileInfo& info : dir.entryInfoList({QLatin1String(kWorkerTempPrefix) + QLatin1Char('*')},
                                                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.isSymLink() || info.ownerId() != ::getuid())
            continue;
        const QByteArray owner_file =
            QFile::encodeName(QDir(info.filePath()).filePath(QString::fromLatin1(kWorkerTempOwnerFile)));
        // A process id; whatever is not a small regular file names no owner.
        const files::Read owner = files::read_regular(AT_FDCWD, owner_file.constData(), 64, files::Links::Follow);
        bool stale = false;
        if (owner) {
            bool ok = false;
            const qint64 pid = QByteArray::fromStdString(owner.bytes).trimmed().toLongLong(&ok);
            stale = !ok || !process_is_worker(pid);
        } else {
            // Made but not yet claimed: only an old one is abandoned.
            stale = now - info.lastModified().toMSecsSinceEpoch() >= min_age_ms;
        }
        if (stale && QDir(info.filePath()).removeRecursively()) {
            logger().info(QStringLiteral("removed the temporary folder of an ended worker: ") + info.filePath());
            ++removed;
        }
    }
    return removed;
}
