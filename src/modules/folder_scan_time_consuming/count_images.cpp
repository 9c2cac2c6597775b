/*
 * Counts picture files in folder trees by their names and adds what the database holds for each
 * folder. The background thread takes its folders one at a time: it starts a worker process, polls
 * a queue for the single integer that worker sends, looks up two row counts and emits the outcome
 * as a signal. The worker side is count_role, which reads its arguments by position, in the order
 * the thread added them, and calls count_image_files. Both sides find each other through
 * kCountRole, and a stop is noticed between folders and between polls.
 */
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scan_time_consuming/scan_walk.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/worker_process.h"
#include "modules/workers/worker_roles.h"
#include "platform/file_primitives.h"
#include "platform/thread_handover.h"

#include <QCborArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <vector>

using oriventa::console_line;

namespace {

QStringList formats_or_default(const QStringList& formats)
{
    return formats.isEmpty() ? Settings::ALLOWED_IMAGE_FORMATS_END_WITH : formats;
}

// The dot is added here, so the list holds bare endings: "jpg" matches "a.JPG" but not "ajpg".
bool has_picture_name(const QString& name, const QStringList& formats)
{
    for (const QString& ext : formats)
        if (name.endsWith(QLatin1Char('.') + ext, Qt::CaseInsensitive))
            return true;
    return false;
}

// Uses stat, not lstat, so a link to a folder counts as a folder and a broken link does not.
bool is_folder(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && files::kind_of(st.st_mode) == files::Kind::Folder;
}

} // namespace

qint64 count_image_files(const QString& directory, const QStringList& image_formats)
{
    console_line(QStringLiteral("count_image_files ") + directory);
    const QStringList formats = formats_or_default(image_formats);
    const QString root = QDir::cleanPath(directory);
    if (!is_folder(root) || ::access(QFile::encodeName(root).constData(), R_OK | X_OK) != 0) {
        logger().error(directory + QStringLiteral(" counting image files: ")
                       + (is_folder(root) ? QString::fromStdString(files::errno_text(EACCES))
                                          : QStringLiteral("not a readable folder")));
        return 0;
    }
    qint64 count = 0;
    // An explicit stack replaces recursion, so a deep tree costs heap memory and not call stack.
    // The last folder found is listed first, which does not matter for a count.
    std::vector<QString> stack{root};
    std::set<std::pair<dev_t, ino_t>> listed;
    const WalkFence fence(root);
    while (!stack.empty()) {
        const QString folder = stack.back();
        stack.pop_back();
        const QByteArray native = QFile::encodeName(folder);
        struct stat st {};
        // A folder is identified by device and inode, not by path. If a/link points back to a, the
        // second insert of the same pair fails and the folder is skipped, which ends link cycles
        // and avoids double counts. The fence is asked first, so a refused folder is not recorded
        // as listed.
        if (::stat(native.constData(), &st) != 0 || !fence.why_not(folder, {st.st_dev, st.st_ino}).isEmpty()
            || !listed.insert({st.st_dev, st.st_ino}).second)
            continue;
        DIR* dir = ::opendir(native.constData());
        if (!dir)
            continue; // unreadable: contributes nothing
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            const QString name = QFile::decodeName(entry->d_name);
            const QString path = folder + QLatin1Char('/') + name;
            // Some file systems report DT_UNKNOWN, and a link's type says nothing about its
            // target, so these two cases cost an extra stat. Other entries are settled without
            // one.
            bool dir_entry = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
                dir_entry = is_folder(path);
            // A folder named "trip.jpg" is walked, not counted, because the folder test comes
            // first.
            if (dir_entry)
                stack.push_back(path);
            else if (has_picture_name(name, formats))
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

QStringList find_image_files_in_directory(const QString& directory, const QStringList& image_formats)
{
    const QStringList formats = formats_or_default(image_formats);
    QStringList out;
    QDir dir(directory);
    if (!dir.exists() || !dir.isReadable()) {
        logger().error(QStringLiteral("Error finding image files: ") + directory);
        return out;
    }
    // Lists this one level without descending, and includes hidden files. The paths are built on
    // the directory as it was given, so a relative argument yields relative paths.
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (has_picture_name(info.fileName(), formats))
            out << QDir(directory).filePath(info.fileName());
    return out;
}

CountImageWorkerThread::CountImageWorkerThread(QStringList folders, QStringList formats, QObject* parent)
    : QThread(parent), folder_need_count_list(std::move(folders)), image_formats(std::move(formats))
{
}

CountImageWorkerThread::~CountImageWorkerThread()
{
    // A QThread must not be destroyed while it runs, so the flag is set first and the destructor
    // then blocks until run() returns.
    stop();
    wait();
}

void CountImageWorkerThread::stop()
{
    stopping_ = true;
}

void CountImageWorkerThread::run()
{
    try {
        KnowledgeBaseManager sql;
        for (const QString& folder : folder_need_count_list) {
            if (stopping_)
                return;
            console_line(QStringLiteral("CountImageWorkerThread"));
            QString error;
            ProcessQueue queue = make_process_queue(0, &error);
            if (!queue.is_valid())
                throw std::runtime_error(error.toStdString());
            WorkerLaunch launch(QString::fromLatin1(kCountRole));
            // count_role reads these by index: 0 is the folder, 1 the sending end, 2 the extension
            // list. A change here needs the same change there.
            launch.add(folder);
            launch.add(queue.sender);
            launch.add(QCborValue(QCborArray::fromStringList(image_formats)));
            auto process = WorkerProcess::start(std::move(launch), &error);
            if (!process) {
                // A counting process that dies before it has its channels is
                // reported like one that dies later; the other folders go on.
                const QString text = QStringLiteral("the counting process could not start (%1)").arg(error);
                logger().error(folder + QStringLiteral(": ") + text);
                oriventa::beforeQueuedEmit();
                emit count_failed(folder, text);
                continue;
            }
            // With this process's own sending end gone, the worker holds the last one. Its death
            // then closes the queue and ends the loop below; otherwise get() would keep timing
            // out.
            queue.sender.reset();
            std::optional<qint64> total;
            for (;;) {
                // Looked at before each short wait, so a stop takes effect while a large folder is
                // still being counted.
                if (stopping_) {
                    process->kill();
                    return;
                }
                const QueueGet got = queue.receiver->get(200);
                if (got.status == QueueStatus::Item) {
                    // A message that is not an integer leaves total empty, and the folder is then
                    // reported as failed.
                    if (got.message.body.isInteger())
                        total = got.message.body.toInteger();
                    break;
                }
                if (got.status == QueueStatus::Closed || got.status == QueueStatus::Error)
                    break;
            }
            // The process gets time to end before its exit is described, since the description
            // goes into the failure text.
            process->wait(5000);
            const QString how = process->exit_description();
            process->close();
            if (!total) {
                const QString text = QStringLiteral("the counting process ended without a count (%1)").arg(how);
                logger().error(folder + QStringLiteral(": ") + text);
                oriventa::beforeQueuedEmit();
                emit count_failed(folder, text);
                continue;
            }
            QVariantMap counts;
            counts.insert(QStringLiteral("image_total"), *total);
            // A folder the database does not know keeps both values at zero; its file count is
            // still reported.
            qint64 inventory = 0, failures = 0;
            if (const auto id = sql.get_folder_id(folder)) {
                inventory = sql.count_category_data(*id);
                failures = sql.count_category_failure(*id);
            }
            counts.insert(QStringLiteral("inventory_image"), inventory);
            counts.insert(QStringLiteral("exception_image"), failures);
            console_line(QStringLiteral("counts %1 %2 %3").arg(*total).arg(inventory).arg(failures));
            oriventa::beforeQueuedEmit();
            emit finished_signal(folder, counts);
        }
    } catch (const std::exception& e) {
        logger().error(QString::fromUtf8(e.what()));
    }
}

namespace {

// Exits with 2 for malformed arguments or a failed send, and with 0 once the count is in the
// queue. A root folder that cannot be read still sends a count of 0.
int count_role(WorkerContext& context)
{
    WorkerArgs& args = context.args;
    QString error;
    if (args.size() != 3 || !args.value(0).isString())
        return 2;
    auto queue = args.queue_sender(1, &error);
    if (!queue)
        return 2;
    // An empty list is passed on as it is; count_image_files then uses the default formats.
    QStringList formats;
    for (const QCborValue& v : args.value(2).toArray())
        formats << v.toString();
    const qint64 n = count_image_files(args.value(0).toString(), formats);
    return queue->put(QCborValue(n), &error) ? 0 : 2;
}

} // namespace

void register_count_worker_roles()
{
    register_worker_role(QString::fromLatin1(kCountRole), count_role);
}
