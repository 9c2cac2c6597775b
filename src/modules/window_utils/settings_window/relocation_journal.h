#pragma once
// The journal of a data-folder move as it stands on disk: the move's roots,
// the folder settings before and after, its mark's token and the list of
// what the data root held, each state written whole (see data_relocation.h
// for the order of the writes).

#include "data_relocation.h"
#include "relocation_files.h"

#include <vector>

namespace relocation {

// The four folder settings as the journal and the settings store hold them,
// and back (a missing or malformed one reads as "").
Json folders_json(const Folders& f);
Folders folders_from(const Json& j);
// The folder settings a journal would store lie at `root`, as those of a
// move always do: the root itself, and the data folders inside it.
bool folders_at(const Folders& f, const QString& root);
// The journal's list of entries; false when the list is not one a move
// wrote: an entry of another form, a path that is not plainly inside the
// root, or files with and without an identity in one list.
bool entries_from(const Json& j, std::vector<files::Entry>* out);
// Writes the journal of `plan` whole, saying `state`, with the list and the
// token of `recorded`; false when it could not be written and synced.
bool write_journal(const Plan& plan, const files::Manifest& recorded, const char* state);
// Removes the journal, with its folder's entry.
void remove_journal();

} // namespace relocation
