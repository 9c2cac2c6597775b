#pragma once
// A process's memory as /proc shows it, for tests that check that some input
// cannot make a process grow.

#include <QtGlobal>

// The value of `key` ("VmRSS:", "VmHWM:", ...) in /proc/<pid>/status, in
// bytes; 0 for `pid` means this process. -1 when it cannot be read.
qint64 process_memory(const char* key, qint64 pid = 0);
// Starts the peak ("VmHWM:") of the process anew from its present size; false
// where the kernel does not let it be reset.
bool reset_peak_memory(qint64 pid = 0);
