#pragma once
// A worker's standard output, kept from blocking the worker.
//
// Workers inherit the program's standard output and error. When that is a
// pipe nobody reads (a launcher, a harness, `Oriventa | something` that
// stalls), a worker printing its console log lines would block in write()
// for ever once the pipe is full. So a worker's descriptor 1 becomes a pipe
// of its own, and a forwarding thread passes what arrives to the inherited
// descriptor only while it can take it at once, in whole lines of at most
// PIPE_BUF bytes; what cannot be written at once is dropped and counted.
// A terminal or a reader that keeps up still gets every line. The inherited
// descriptor's file status flags are left alone: it is shared with the
// program itself.
//
// Standard error stays the inherited one, in workers as in the program: its
// last lines (a failure's trace, what abort() or a sanitizer writes right
// before the process dies) must reach the reader, and a forwarding thread
// dies with the process before it has passed them on. Little goes there
// (the log writes to standard output), so a reader that never reads it
// holds a worker only once a failure's lines fill the pipe.

// Installs the pipe and the forwarding thread. Call once, at the worker's
// start, before anything prints. On failure the worker keeps the inherited
// descriptor as it is.
void guard_worker_console();

// The same for the program's own standard output, when it is not a terminal
// (a terminal keeps its colours, and only its user can stall it): its
// `stdout` stream and `std::cout` write into the pipe, while descriptor 1
// stays the real output, so programs it starts (workers, a file manager, the
// updater) inherit that, never a pipe that ends with the program. Standard
// error stays as it is, for the reason above.
void guard_program_output();

// At the end of the process: counts in the log what could not be passed on,
// flushes the log and stdio, passes on what is left (waiting at most
// `limit_ms` for it) and stops forwarding.
void end_console_output(int limit_ms);
