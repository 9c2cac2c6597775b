#pragma once
// The table of worker roles. A role is a function that runs inside a worker
// process and returns its exit code; it reads its arguments by index, in the
// order the parent added them to its WorkerLaunch.
//
// Adding a role: the area that owns it provides
//     void register_<area>_worker_roles();   // calls register_worker_role(...)
// and the program's role list (src/app/worker_role_list.cpp) calls that
// function before dispatching, so the role exists in every worker process.
// Role code must not touch widgets; a worker has a QCoreApplication only.

#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"

#include <QCborArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class WorkerArgs {
public:
    WorkerArgs() = default;
    WorkerArgs(QCborArray values, std::vector<int> fds);
    ~WorkerArgs();
    WorkerArgs(WorkerArgs&&) noexcept;
    WorkerArgs& operator=(WorkerArgs&&) noexcept;

    qsizetype size() const { return values_.size(); }
    // A plain argument (an undefined value when the index is out of range).
    QCborValue value(qsizetype i) const { return values_.at(i); }

    // Channel arguments. Each channel can be taken once; null/nullopt with
    // `error` set when argument i is not that kind of channel. A null argument
    // taken as a stop event gives nullopt without an error (no event).
    std::shared_ptr<QueueSender> queue_sender(qsizetype i, QString* error);
    std::shared_ptr<QueueReceiver> queue_receiver(qsizetype i, QString* error);
    std::optional<StopEvent> stop_event(qsizetype i, QString* error);
    // A shared-memory descriptor (WorkerLaunch::add_shared_memory), owned by
    // the caller from now on; -1 with `error` when argument i is no such
    // descriptor, -1 without an error when it is null.
    int shared_memory(qsizetype i, QString* error);

private:
    int take_fd(qsizetype i, const QString& kind, int* capacity, QString* error);

    QCborArray values_;
    std::vector<int> fds_; // -1 once taken
};

struct WorkerContext {
    QString role;
    WorkerArgs args;
};

using WorkerRole = std::function<int(WorkerContext&)>;

// Adds or replaces a role. Call before run_worker_role_if_requested.
void register_worker_role(const QString& name, WorkerRole role);
// The role, or null when none has that name.
const WorkerRole* find_worker_role(const QString& name);
QStringList registered_worker_roles();
