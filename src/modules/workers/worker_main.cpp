#include "modules/workers/worker_main.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_manager.h"
#include "modules/workers/frame_io_p.h"
#include "modules/workers/worker_console.h"
#include "modules/workers/worker_process.h"
#include "modules/workers/worker_roles.h"
#include "modules/workers/worker_temp_folder.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr int kStartUpTimeoutMs = 30000;
// How long the last console lines may take to pass on at the end.
constexpr int kConsoleDrainMs = 500;

[[noreturn]] void end_worker(int code)
{
    remove_claimed_worker_temp_folder();
    end_console_output(kConsoleDrainMs);
    std::_Exit(code);
}

[[noreturn]] void start_up_failed(const QString& role, const QString& why)
{
    const QByteArray line = (QStringLiteral("worker ") + role + QStringLiteral(": ") + why + u'\n').toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    end_worker(2);
}

} // namespace

int run_worker_role_if_requested(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], kWorkerModeSwitch) != 0)
        return -1;
    // Before anything prints: console lines must never block this worker.
    guard_worker_console();
    const QString role = QString::fromUtf8(argv[2]);
    // The parent may be gone when this worker ends (killed): the worker
    // removes its own temporary folder.
    claim_worker_temp_folder();

    std::vector<int> fds;
    QString why;
    const frame_io::Deadline deadline(kStartUpTimeoutMs);
    if (frame_io::recv_fds(kWorkerControlFd, &fds, kMaxWorkerHandles, deadline, &why) != frame_io::IoStatus::Done)
        start_up_failed(role, QStringLiteral("no channels from the parent ") + why);
    frame_io::FrameReader reader;
    WorkerMessage start;
    if (reader.read(kWorkerControlFd, deadline, &start, &why, nullptr) != frame_io::IoStatus::Done)
        start_up_failed(role, QStringLiteral("no start-up message from the parent ") + why);
    CborFields fields(start.body, QStringLiteral("start-up message"));
    const QString named_role = fields.text(QStringLiteral("role"));
    const qint64 handle_count = fields.integer(QStringLiteral("handles"), 0, qint64(kMaxWorkerHandles));
    const QCborArray args = fields.array(QStringLiteral("args"));
    if (!fields.ok())
        start_up_failed(role, fields.error());
    if (named_role != role || handle_count != qint64(fds.size()))
        start_up_failed(role, QStringLiteral("start-up message does not match the command line"));
    // The hand-over is complete; programs this worker starts (the image
    // converter and the like) must not inherit the control channel.
    ::close(kWorkerControlFd);

    const WorkerRole* run = find_worker_role(role);
    if (!run)
        start_up_failed(role, QStringLiteral("unknown worker role"));

    set_log_process_name(role);
    // Qt's and OpenCV's messages of this worker go to the log as well.
    route_library_messages();
    // Workers read the application's settings.json; only the application
    // may rename, reset or rewrite it.
    SettingsManager::set_read_only(true);
    int qt_argc = 1;
    QCoreApplication app(qt_argc, argv);
    WorkerContext context{role, WorkerArgs(args, std::move(fds))};
    int code = 1;
    try {
        code = (*run)(context);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("worker ") + role + QStringLiteral(": ") + QString::fromStdString(exception_message(e)));
    } catch (...) {
        logger().error(QStringLiteral("worker ") + role + QStringLiteral(": unknown failure"));
    }
    end_worker(code);
}
