/*
 * Copies a list of pictures into a folder on a background thread without replacing files that are
 * already there. ExportThread::run waits for its turn, then export_images goes through the
 * sources, skipping repeats and counting failures, and copy_one writes each picture under a
 * temporary name before renaming it. The cancel flag is read while waiting, between files and
 * between blocks. Sources that were placed are recorded under a lock, so not_copied can tell at
 * any moment what is left.
 */
#include "modules/ui_manager/image_widgets/result_export.h"

#include "modules/libs/core/file_names.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/ui_manager/image_widgets/grid_records.h"
#include "platform/file_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1 << 20 is 1048576 bytes. The cancel flag is read once per block, so this also bounds how much
// is still copied after a cancel.
constexpr size_t kBlock = 1 << 20;

ExportWriter& writer_hook()
{
    static ExportWriter writer;
    return writer;
}

// Exports take turns; a waiting export still sees its cancel flag.
std::timed_mutex& export_turn()
{
    static std::timed_mutex turn;
    return turn;
}

using files::errno_text;

// May write less than `size`, as ::write may. A replacement writer has to set errno when it
// returns a negative value, because copy_one reads it to choose between a retry and an error.
long write_block(int fd, const char* data, size_t size)
{
    if (writer_hook())
        return writer_hook()(fd, data, size);
    return ::write(fd, data, size);
}

// Copies one file; throws std::runtime_error with the reason.
void copy_one(const QString& source, const QString& folder, const std::atomic<bool>& cancel)
{
    const QByteArray source_bytes = QFile::encodeName(source);
    // Never waits on a pipe put where a picture was.
    const files::Opened in = files::open_regular(AT_FDCWD, source_bytes.constData(), O_RDONLY, files::Links::Follow);
    if (!in) {
        throw std::runtime_error(source.toStdString() + ": "
                                 + (in.of_another_kind() ? std::string("not a file") : errno_text(in.error)));
    }
    const struct stat& st = in.st;

    const QString file_name = QFileInfo(source).fileName();
    const QString first_target = QDir(folder).filePath(file_name);
    std::error_code ec;
    // Without this test a picture exported into its own folder would end up there twice, since the
    // rename below does not replace the original. A target that does not exist yet sets `ec` and
    // yields false, so the copy goes on.
    if (std::filesystem::equivalent(std::filesystem::path(QFile::encodeName(first_target).toStdString()),
                                    std::filesystem::path(source_bytes.toStdString()), ec)) {
        throw std::runtime_error(source.toStdString() + ": already in the target folder, not copied onto itself");
    }

    // The temporary name and the numbered ones stay within the longest name
    // the target accepts: a name of 250 bytes copies as well as a short one.
    const int name_max = longest_file_name(folder);
    const QString temp =
        QDir(folder).filePath(temporary_name(file_name, QRandomGenerator::global()->generate64(), name_max));
    const QByteArray temp_bytes = QFile::encodeName(temp);
    // O_EXCL makes the open fail if the name is already taken, so no existing file is written
    // over.
    files::Opened out = files::open_regular(AT_FDCWD, temp_bytes.constData(), O_WRONLY | O_CREAT | O_EXCL);
    if (!out)
        throw std::runtime_error(first_target.toStdString() + ": " + errno_text(out.error));
    // The guard holds a reference to this flag and sees the later change; until the rename
    // succeeds, each throw below removes the temporary file.
    bool placed = false;
    struct TempGuard {
        const QByteArray& path;
        const bool& placed;
        ~TempGuard()
        {
            if (!placed)
                ::unlink(path.constData());
        }
    } temp_guard{temp_bytes, placed};

    std::vector<char> block(kBlock);
    for (;;) {
        if (cancel.load())
            throw std::runtime_error(source.toStdString() + ": cancelled");
        const ssize_t got = ::read(in.fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(source.toStdString() + ": " + errno_text(errno));
        }
        if (got == 0)
            break;
        // A write may take part of the block: if 1000000 of 1048576 bytes go out, the next round
        // offers the remaining 48576.
        ssize_t done = 0;
        while (done < got) {
            const long put = write_block(out.fd.get(), block.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes sets no errno and would repeat forever, so it is reported as a
            // full disk.
            if (put <= 0)
                throw std::runtime_error(first_target.toStdString() + ": "
                                         + errno_text(put < 0 ? errno : ENOSPC));
            done += put;
        }
    }
    // Permissions and times of the source (no set-id bits).
    if (::fchmod(out.fd.get(), st.st_mode & 0777) != 0)
        throw std::runtime_error(first_target.toStdString() + ": " + errno_text(errno));
    // Set after the last write, because writing would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd.get(), times) != 0)
        throw std::runtime_error(first_target.toStdString() + ": " + errno_text(errno));
    // The data goes to disk before the rename, so the final name does not appear on a file whose
    // contents could not be stored.
    if (::fsync(out.fd.get()) != 0)
        throw std::runtime_error(first_target.toStdString() + ": " + errno_text(errno));
    // Closed by hand because some file systems report a failed write only here; release() keeps
    // the descriptor from being closed a second time.
    if (::close(out.fd.release()) != 0)
        throw std::runtime_error(first_target.toStdString() + ": " + errno_text(errno));

    // A taken name (EEXIST) leads to the next number, any other error ends the copy. Trying the
    // rename itself, instead of asking first whether the name is free, leaves no gap in which
    // another program could take it.
    for (int n = 1; n < 100000; ++n) {
        const QString target = QDir(folder).filePath(numbered_name(file_name, n, name_max));
        const int error = files::rename_no_replace(AT_FDCWD, temp_bytes.constData(), AT_FDCWD,
                                                   QFile::encodeName(target).constData());
        if (error == 0) {
            placed = true;
            return;
        }
        if (error != EEXIST)
            throw std::runtime_error(target.toStdString() + ": " + errno_text(error));
    }
    throw std::runtime_error(first_target.toStdString() + ": no free name");
}

}  // namespace

// A hit without a path gives an empty string and stays in the list; export_images counts it as
// failed.
QStringList collect_paths(const QVariantList& hits)
{
    QStringList paths;
    paths.reserve(hits.size());
    for (const QVariant& hit : hits)
        paths.append(hit.toMap().value(QStringLiteral("path")).toString());
    return paths;
}

// The hook is read by the export thread without a lock, so change it only while no export runs.
void set_export_writer(ExportWriter writer)
{
    writer_hook() = std::move(writer);
}

// A repeated source counts neither as copied nor as failed: for a, a and a missing file the result
// is 1 copied and 1 failed.
ExportCounts export_images(const QStringList& sources, const QString& folder_path, const std::atomic<bool>& cancel,
                           const std::function<void(const QString& source)>& copied)
{
    oriventa::console_line(QStringLiteral("export_picture ") + sources.join(QStringLiteral(", ")));
    ExportCounts counts;
    QSet<QString> seen;
    for (const QString& source : sources) {
        if (cancel.load()) {
            counts.cancelled = true;
            break;
        }
        try {
            if (source.isEmpty() || !QFileInfo::exists(source)) {
                logger().error(QStringLiteral("export_picture: ") + source + QStringLiteral("不存在"));
                ++counts.failed;
                continue;
            }
            const QString key = resolved_path(source);
            if (seen.contains(key))
                continue;
            // Entered before the copy, so a source that fails is not tried again, or counted
            // again, when it is listed twice.
            seen.insert(key);
            copy_one(source, folder_path, cancel);
            ++counts.copied;
            if (copied)
                copied(source);
        } catch (const std::exception& e) {
            // A copy broken off by the cancel arrives here as an exception too; it ends the export
            // and is not counted as a failure.
            if (cancel.load()) {
                counts.cancelled = true;
                break;
            }
            logger().error(QStringLiteral("export_picture: ") + QString::fromUtf8(e.what()));
            ++counts.failed;
        }
    }
    return counts;
}

namespace {

// The exports that adopt_export started (GUI thread).
QList<QPointer<ExportThread>>& started_exports()
{
    // The pointers turn null when a thread object is deleted; running() clears those out.
    static QList<QPointer<ExportThread>> exports;
    return exports;
}

}  // namespace

ExportThread::ExportThread(QStringList sources, QString folder_path, QObject* parent)
    : QThread(parent), sources_(std::move(sources)), folder_path_(std::move(folder_path))
{
}

// Hands the thread to BackgroundJobs together with the way to cancel it. The caller connects its
// signals first and then calls start(). The counter keeps the job names apart: export:1, export:2
// and so on.
ExportThread* ExportThread::adopt_export(const QStringList& sources, const QString& folder_path)
{
    auto* thread = new ExportThread(sources, folder_path);
    static quint64 next = 0;
    BackgroundJobs::instance().adopt_thread(thread, QStringLiteral("export:%1").arg(++next),
                                            [thread] { thread->cancel(); });
    started_exports().append(thread);
    return thread;
}

QList<ExportThread*> ExportThread::running()
{
    QList<ExportThread*> threads;
    QList<QPointer<ExportThread>>& exports = started_exports();
    // Null entries go first, because the loop below uses each pointer without a test. An export
    // that is waiting for its turn is not finished and so counts as running.
    exports.removeAll(nullptr);
    for (const QPointer<ExportThread>& thread : std::as_const(exports))
        if (!thread->isFinished())
            threads.append(thread.data());
    return threads;
}

// Can be called while the export runs. Lists failed sources and those not reached yet, in their
// original order and once per file: for a, b, a with a already placed it returns b.
QStringList ExportThread::not_copied() const
{
    const std::lock_guard<std::mutex> lock(progress_);
    QStringList missing;
    QSet<QString> listed;
    for (const QString& source : sources_) {
        const QString key = resolved_path(source);
        if (placed_.contains(key) || listed.contains(key))
            continue;
        listed.insert(key);
        missing.append(source);
    }
    return missing;
}

void ExportThread::run()
{
    ExportCounts counts;
    try {
        std::unique_lock<std::timed_mutex> turn(export_turn(), std::defer_lock);
        // Waits in steps of 100 ms so that a cancel is noticed within about that time; the loop is
        // then left without the lock, nothing is copied and the counts stay 0.
        while (!turn.try_lock_for(std::chrono::milliseconds(100))) {
            if (cancel_.load() || isInterruptionRequested())
                break;
        }
        if (turn.owns_lock()) {
            counts = export_images(sources_, folder_path_, cancel_, [this](const QString& source) {
                const std::lock_guard<std::mutex> lock(progress_);
                // Has to use the same key as not_copied, or a placed file would still be listed as
                // missing.
                placed_.insert(resolved_path(source));
            });
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("export_picture: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logger().error("export_picture: unknown error");
    }
    // Sent on every way out, also after a cancel or an exception, so a listener can rely on it.
    // The turn was given back at the end of the try block, so the next export need not wait for
    // this signal.
    emit export_done(counts.copied, counts.failed);
}
