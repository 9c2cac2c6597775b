#pragma once
// What a start checks before it acts on a move's journal: the mark the move
// left at its new root, whether each entry there is the move's own (the very
// file it renamed, its copy, or a twin of what stands at the old place) and
// whether the old root holds anything the move did not list. Also what going
// back or cleaning up does with one entry, which the move's steps share.

#include "relocation_files.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace relocation::files {

// The name of the mark a move leaves at the top of its new root, before it
// writes anything there: a file that holds the token the journal records.
// Only a folder that bears it is the move's own.
std::string mark_name(const std::string& token);
// A fresh token: 32 hexadecimal digits from the system's random source.
std::string new_token();
// Makes the mark in `new_root` (synced, with the folder's entry); "" or the
// reason (`error` receives its errno when there is one). `marked_ns`
// receives its change time.
std::string mark_root(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns,
                      int* error = nullptr);
enum class Mark { Present, Missing, Other };
// Whether `new_root` bears the mark of `token` (a regular file, not a link,
// holding the token); `marked_ns` receives its change time.
Mark read_mark(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns);
// True when `new_root` holds nothing but the mark of `token` cut short
// while it was written (under its own name or the one it is written under
// first: a regular file holding the start of its text), which is then
// removed; the root stays.
bool drop_unfinished_mark(const fs::path& new_root, const std::string& token);
// Removes the mark; the root stays.
void unmark(const fs::path& new_root, const std::string& token);
// True when `folder` is missing or holds nothing at all.
bool missing_or_empty(const fs::path& folder);

// Whether the journal's list may be taken back from `new_root` to
// `old_root` (a start that finds "moving"): "" when every listed entry
// there is one the move put there as recorded, each going back to a free
// place as the very file that was renamed (its inode, size and time; any
// file when the list records none) or being removed as another file with
// the same bytes as the one at its old place, or else the first entry that
// is not, for the log. In the move's marked new root (a list with a
// token) what the list does not name is left where it is; without a token
// it is refused. `copies_only` (a list taken from the old root itself, not
// from the move): only such copies.
std::string check_back(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                       bool copies_only);
// Whether the move may go on to `new_root` (a start that finds "moved" or
// "cleaning"): "" when the new root holds every recorded entry as recorded,
// each file the move's own (the renamed original by its inode, or the copy
// by its recorded checksum) or, where the original is still at its old
// place, another file with its bytes; else the first that does not.
std::string check_forward(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root);
// The first recorded entry that the new root does not hold as recorded ("" when it holds all).
std::string missing_entry(const Manifest& recorded, const fs::path& new_root, OpenFolders* folders = nullptr);
// The first entry under `old_root` that the list does not name ("" when
// none): the old root of a move held only what the move listed (and, after
// an undo cut short, what going back leaves beside a listed file).
std::string unlisted_at_old(const Manifest& recorded, const fs::path& old_root);

// A time as nanoseconds since the epoch.
std::int64_t ns_of(const struct timespec& t);

// The device of the old root: a file renamed from it is on that device.
struct OldRoot {
    bool present = false;
    dev_t dev = 0;
};
OldRoot old_root_of(const fs::path& old_root);

// `st` is the very file the move listed as `e`, renamed within the old
// root's file system: its device, inode, size and modification time, which
// a rename keeps. Not one of them alone: an inode number is soon handed to
// another file. A modification time changed since (a touch, a backup tool
// putting times back) is borne out instead by the file's birth, where the
// file system keeps it (`at` names where `st` was seen): a file born before
// the move's mark with the listed inode is the listed file, as no other
// file had that inode while it lived.
bool is_listed_file(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded,
                    const Place* at = nullptr);
// Why `st` is not the file listed as `e` ("" when it is), naming the first
// of device, inode, size and time that differs; `at` as for is_listed_file.
std::string listed_difference(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded,
                              const Place* at = nullptr);
// `st` is the listed file but for its modification time, and nothing tells
// when it was born: an ordinary change to the moved file, which still
// cannot be proven to be it.
bool only_time_differs(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded);
// The very file the move listed, renamed within the old root's file system,
// under both names `n` (lstat `sn`) and `o` (lstat `so`) in two distinct
// folders: a crash between the hard link and the unlink of a rename
// without a no-replace rename leaves it so, and one name is extra.
bool twice_named(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const struct stat& so,
                 const OldRoot& old, const Manifest& recorded);
// Removes the name `p` of a file seen as `seen` under two names, while it
// still is. True when removed.
bool drop_name(const Place& p, const struct stat& seen);
// The recorded file or link whose copy cut short `rel` is, or null.
const Entry* copy_cut_short_of(const Manifest& recorded, const fs::path& rel);

// What going back does with the entry `n` (lstat `sn`) at the new root,
// recorded as `e`, whose old place is `o`.
enum class Back {
    Return,            // the old place is free: it goes back
    DropCopy,          // the old place holds its twin: it goes
    DropName,          // the old place holds the very file under a second name: this name goes
    SetAsideNewcomer,  // it is the renamed original, and something took its place later
    SetAsideCopy,      // the old place holds the original, changed after its copy
    // The old place is free and the entry is the listed file but for its
    // modification time, with no birth time to bear it out: it stays where
    // it stands, named, and the rest goes back.
    Leave,
    Refuse,
};
Back decide_back(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const OldRoot& old,
                 const Manifest& recorded, std::string* why);

} // namespace relocation::files
