/*
 * Keeps a mutex-guarded table from role name to function, and hands a worker its arguments along
 * with ownership of the descriptors passed to it. The typed channel getters go through take_fd,
 * which checks the argument and moves the descriptor out of its slot; the getter then wraps it or
 * returns it raw. Descriptors nobody took are closed when the WorkerArgs is destroyed or assigned
 * over.
 */
#include "modules/workers/worker_roles.h"

#include "modules/workers/worker_process.h"

#include <map>
#include <mutex>

#include <unistd.h>

namespace {
std::mutex g_roles_mutex;
std::map<QString, WorkerRole>& roles()
{
    // Built on first use, so a role may be registered at any point of start-up. Callers hold
    // g_roles_mutex.
    static std::map<QString, WorkerRole> table;
    return table;
}
} // namespace

void register_worker_role(const QString& name, WorkerRole role)
{
    std::lock_guard lock(g_roles_mutex);
    roles()[name] = std::move(role);
}

// The pointer outlives the lock: std::map nodes do not move when other roles are added.
const WorkerRole* find_worker_role(const QString& name)
{
    std::lock_guard lock(g_roles_mutex);
    const auto it = roles().find(name);
    return it == roles().end() ? nullptr : &it->second;
}

QStringList registered_worker_roles()
{
    std::lock_guard lock(g_roles_mutex);
    QStringList names;
    for (const auto& [name, role] : roles())
        names.append(name);
    return names;
}

WorkerArgs::WorkerArgs(QCborArray values, std::vector<int> fds) : values_(std::move(values)), fds_(std::move(fds)) {}

WorkerArgs::~WorkerArgs()
{
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

WorkerArgs::WorkerArgs(WorkerArgs&& other) noexcept : values_(std::move(other.values_)), fds_(std::move(other.fds_))
{
    // Leaves the source nothing to close, so no descriptor is closed twice.
    other.fds_.clear();
}

WorkerArgs& WorkerArgs::operator=(WorkerArgs&& other) noexcept
{
    if (this != &other) {
        // What this object still holds would leak once fds_ is overwritten.
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
        values_ = std::move(other.values_);
        fds_ = std::move(other.fds_);
        other.fds_.clear();
    }
    return *this;
}

// An index out of range yields an undefined value, which fails the tag test like any wrong
// argument.
int WorkerArgs::take_fd(qsizetype i, const QString& kind, int* capacity, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("worker argument %1: %2").arg(i).arg(why);
        return -1;
    };
    const QCborValue v = values_.at(i);
    if (!v.isTag() || v.tag() != QCborTag(kHandleTag) || !v.taggedValue().isArray())
        return fail(QStringLiteral("expected a %1").arg(kind));
    const QCborArray a = v.taggedValue().toArray();
    if (a.size() != 3 || a.at(0).toString() != kind || !a.at(1).isInteger() || !a.at(2).isInteger())
        return fail(QStringLiteral("expected a %1").arg(kind));
    const qint64 index = a.at(1).toInteger();
    if (index < 0 || index >= qint64(fds_.size()))
        return fail(QStringLiteral("channel descriptor missing"));
    const int fd = fds_[size_t(index)];
    if (fd < 0)
        return fail(QStringLiteral("channel already taken"));
    // Marking the slot stops the destructor from closing what the caller now owns, and makes a
    // second take fail. The capacity is held to 0..1048576: -5 becomes 0, 2000000 becomes 1048576.
    fds_[size_t(index)] = -1;
    *capacity = int(std::clamp<qint64>(a.at(2).toInteger(), 0, 1 << 20));
    return fd;
}

std::shared_ptr<QueueSender> WorkerArgs::queue_sender(qsizetype i, QString* error)
{
    int capacity = 0;
    const int fd = take_fd(i, QStringLiteral("queue_sender"), &capacity, error);
    return fd < 0 ? nullptr : QueueAccess::adopt_sender(fd, capacity);
}

std::shared_ptr<QueueReceiver> WorkerArgs::queue_receiver(qsizetype i, QString* error)
{
    int capacity = 0;
    const int fd = take_fd(i, QStringLiteral("queue_receiver"), &capacity, error);
    return fd < 0 ? nullptr : QueueAccess::adopt_receiver(fd, capacity);
}

int WorkerArgs::shared_memory(qsizetype i, QString* error)
{
    // Tested before take_fd, which would report null as a wrong kind.
    if (values_.at(i).isNull())
        return -1;
    int capacity = 0;
    return take_fd(i, QStringLiteral("shared_memory"), &capacity, error);
}

std::optional<StopEvent> WorkerArgs::stop_event(qsizetype i, QString* error)
{
    if (values_.at(i).isNull())
        return std::nullopt;
    int capacity = 0;
    const int fd = take_fd(i, QStringLiteral("stop_event"), &capacity, error);
    if (fd < 0)
        return std::nullopt;
    return StopEvent::adopt(fd, error);
}
