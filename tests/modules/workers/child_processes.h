#pragma once
// Child-process checks for tests: which processes have this one as parent,
// and whether a process has gone (no such process, or a zombie already).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace test_children {

// State letter and parent of a process; false when it does not exist.
inline bool read_stat(pid_t pid, char* state, pid_t* parent)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = f.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 4 >= line.size())
        return false;
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (rest.size() < 2)
        return false;
    *state = rest.at(0).isEmpty() ? '?' : rest.at(0).at(0);
    *parent = pid_t(rest.at(1).toLongLong());
    return true;
}

inline std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const pid_t pid = pid_t(e.toLongLong(&ok));
        if (!ok)
            continue;
        char state = 0;
        pid_t ppid = 0;
        if (read_stat(pid, &state, &ppid) && ppid == parent)
            out.push_back(pid);
    }
    return out;
}

inline bool process_gone(pid_t pid)
{
    char state = 0;
    pid_t ppid = 0;
    return !read_stat(pid, &state, &ppid) || state == 'Z' || state == 'X';
}

inline bool wait_gone(pid_t pid, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every child of this test process has to be gone, zombies included.
inline void expect_no_children()
{
    std::vector<pid_t> left = children_of(::getpid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = children_of(::getpid());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " child process(es) left, first pid " << (left.empty() ? 0 : left[0]);
}

} // namespace test_children
