#pragma once
// The process tree as /proc shows it, for tests that check that a program
// leaves no process behind.

#include <QtGlobal>

#include <set>

// Whether a process exists and has not ended (a zombie counts as ended).
bool process_alive(qint64 pid);
// Its state letter as /proc shows it ('R', 'S', 'T' when stopped, 'Z' ...);
// 0 when there is no such process.
char process_state(qint64 pid);
// Every process below `pid` (children, their children, ...).
std::set<qint64> descendants(qint64 pid);
