// The program's start without OpenBLAS's pool (library_threads.h). A file of
// its own: only a program that calls settle_library_threads() links it, and
// with it the step below that runs before the libraries are initialised.

#include "modules/workers/library_threads.h"

#include <cstdlib>
#include <dirent.h>
#include <sched.h>

namespace {

// The CPUs the process was started with, kept while the libraries are
// initialised on one of them.
cpu_set_t g_started_with;
bool g_narrowed = false;

// Runs before any library's initialiser (the dynamic loader calls an
// executable's .preinit_array first), so OpenBLAS has counted nothing yet.
// The C library is not initialised either: system calls only.
void initialise_libraries_on_one_cpu(int, char**, char** envp)
{
    if (!envp || blas_threads_chosen(envp))
        return;
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        return; // nothing to narrow (more CPUs than a set holds: left as it is)
    int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) {
        cpu = 0;
        while (!CPU_ISSET(cpu, &cpus))
            ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        return;
    g_started_with = cpus;
    g_narrowed = true;
}

} // namespace

// Only an executable's array is run.
__attribute__((section(".preinit_array"), used)) static void (*const run_before_libraries)(int, char**, char**) =
    initialise_libraries_on_one_cpu;

void settle_library_threads()
{
    if (!g_narrowed)
        return;
    g_narrowed = false;
    // Every thread there is by now: the libraries start none as they are
    // loaded, but one that did must not stay on a single CPU.
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0)
                ::sched_setaffinity(tid, sizeof g_started_with, &g_started_with);
        }
        ::closedir(tasks);
    }
    ::sched_setaffinity(0, sizeof g_started_with, &g_started_with);
}
