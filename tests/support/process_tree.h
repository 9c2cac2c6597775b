#pragma once
// The process tree as /proc shows it, for tests that check that a program
// leaves no process behind.

#include <QtGlobal>

#include <set>

// Whether a process exists and has not ended (a zombie counts as ended).
bool process_alive(qint64 pid);
// Every process below `pid` (children, their children, ...).
std::set<qint64> descendants(qint64 pid);
