/*
 * Runs one relocation plan on its own thread and turns the callbacks of relocation::run() into Qt
 * signals. Progress arrives from the move jobs' threads and is filtered under a mutex. The end is
 * logged and emitted once, whether the run succeeded, failed or threw.
 */
#include "move_files_thread.h"

#include "modules/libs/log/logger.h"

#include <iostream>

MoveFilesThread::MoveFilesThread(const relocation::Plan& plan, QObject* parent)
    : QThread(parent), plan_(plan), threads_(relocation::pool_size(QThread::idealThreadCount()))
{
    std::cout << "Multithreading with maximum " << threads_ << " threads" << std::endl;
}

void MoveFilesThread::run()
{
    relocation::Result result;
    try {
        relocation::Hooks hooks;
        hooks.threads = threads_;
        hooks.progress = [this](int done, int total) {
            // Jobs end on several threads; the bar only ever moves forward.
            std::lock_guard lock(progress_mutex_);
            // If job 5 reports before job 4, last_count_ is already 5 and the late 4 is dropped.
            if (done <= last_count_)
                return;
            last_count_ = done;
            emit valueChanged(done, total);
        };
        result = relocation::run(plan_, hooks);
    } catch (const std::exception& e) {
        // An exception leaving a QThread's run() would end the whole program, so it becomes a
        // failed result here.
        result.ok = false;
        logger().error(QStringLiteral("relocation: ") + QString::fromUtf8(e.what()));
        result.error = QStringLiteral("迁移失败：程序内部出错（详见日志）");
    }
    if (result.ok)
        logger().info(QStringLiteral("relocation: %1 files moved from %2 to %3")
                          .arg(result.files)
                          .arg(plan_.old_root, plan_.new_root));
    else
        logger().error(QStringLiteral("relocation from %1 to %2 failed: %3")
                           .arg(plan_.old_root, plan_.new_root, result.error));
    emit moveFinished(result.ok, int(result.failed.size()), result.error, result.failed);
}
