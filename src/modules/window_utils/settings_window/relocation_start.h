#pragma once
// What a start does about a data-folder move it finds cut short, and what it
// tells the person. A start never fails on a move it cannot finish: it tells
// once (why, which folder holds how many of the library's files, and what to
// do to keep the whole library) and goes on with the library where it is
// whole. "Once" holds across starts: a record beside the journal names the
// journal the person was told of; a start that finds the same journal goes
// on without telling again (and may finish, quietly, what it could not
// before). The record goes with the journal.

#include <QString>

namespace relocation {

struct StartNotice {
    QString log;   // for the log (English); "" when there was no journal
    QString text;  // for the person (Chinese); "" when nothing is to be told at this start
};

// The record of what a start told, beside the journal.
QString told_path();

// Settles the journal, if any: finished, undone, or told and gone on with.
// Call once at start, after the settings have loaded and before any data
// folder is used. No exception leaves it.
StartNotice settle_at_start();

} // namespace relocation
