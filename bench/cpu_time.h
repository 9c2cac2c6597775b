#pragma once
// CPU time as the benchmarks count it beside wall time: on a shared machine
// a busy hour stretches the wall time, while idle threads that spin instead
// of sleeping show up here.

#include <sys/resource.h>

namespace bench {

// CPU seconds (user and system) of every thread of this process
// (RUSAGE_SELF), or of its ended and waited-for children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    if (getrusage(who, &usage) != 0)
        return 0;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace bench
