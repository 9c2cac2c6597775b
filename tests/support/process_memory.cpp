/*
 * Reads a process's memory figures from /proc and resets its recorded peak there.
 */
#include "process_memory.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>

namespace {

QString proc_file(qint64 pid, const char* name)
{
    return pid == 0 ? QStringLiteral("/proc/self/") + QLatin1String(name)
                    : QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name));
}

} // namespace

qint64 process_memory(const char* key, qint64 pid)
{
    QFile status(proc_file(pid, "status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // For "VmRSS:", the line "VmRSS:   1024 kB" is cut down to "1024 kB", then to "1024", and
    // gives 1024 * 1024 = 1048576 bytes.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

bool reset_peak_memory(qint64 pid)
{
    QFile clear(proc_file(pid, "clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
