#pragma once
// A worker's standard output and error, kept from blocking the worker.
//
// Workers inherit the program's standard output and error. When that is a
// pipe nobody reads (a launcher, a harness, `Oriventa | something` that
// stalls), a worker printing console lines would block in write() for ever
// once the pipe is full. So a worker's descriptors 1 and 2 become pipes of
// its own, and a forwarding thread passes what arrives to the inherited
// descriptors only while they can take it at once, in whole lines of at most
// PIPE_BUF bytes; what cannot be written at once is dropped and counted.
// A terminal or a reader that keeps up still gets every line. The inherited
// descriptors' file status flags are left alone: they are shared with the
// program itself.

// Installs the pipes and the forwarding thread. Call once, at the worker's
// start, before anything prints. On failure the worker keeps the inherited
// descriptors as they are.
void guard_worker_console();

// The same for the program's own standard output, when it is not a terminal
// (a terminal keeps its colours, and only its user can stall it): its
// `stdout` stream and `std::cout` write into the pipe, while descriptor 1
// stays the real output, so programs it starts (workers, a file manager, the
// updater) inherit that, never a pipe that ends with the program. Standard
// error stays as it is: a crash's last words are written there right before
// the process ends, too late for a forwarding thread to pass them on.
void guard_program_output();

// At the end of the process: counts in the log what could not be passed on,
// flushes the log and stdio, passes on what is left (waiting at most
// `limit_ms` for it) and stops forwarding.
void end_console_output(int limit_ms);
