/*
 * Reads states and parents of processes from the stat files in /proc. The tree walk first maps
 * each parent to its children, then follows that map down from the given process.
 */
#include "process_tree.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <map>

char process_state(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The name in parentheses may itself hold spaces and parentheses, so the fields are counted
    // from the last one: in "7 (a) b) S 5" the state is S.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

bool process_alive(qint64 pid)
{
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

std::set<qint64> descendants(qint64 pid)
{
    std::multimap<qint64, qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 p = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        // What follows the name starts with the state, so fields[1] is the parent.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1)
            children.emplace(fields[1].toLongLong(), p);
    }
    std::set<qint64> out;
    QList<qint64> todo{pid};
    while (!todo.isEmpty()) {
        const qint64 parent = todo.takeFirst();
        auto [a, b] = children.equal_range(parent);
        // Only a newly inserted process is queued, so none is visited twice.
        for (auto it = a; it != b; ++it)
            if (out.insert(it->second).second)
                todo.append(it->second);
    }
    return out;
}
