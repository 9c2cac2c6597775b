#pragma once
// Moving the data root (thumbnails, library database and index files,
// temporary pictures) into a new, empty folder, crash-safe.
//
// Order of writes, each step durable before the next:
//   1. the journal (old root, new root, the four folder settings before and
//      after, every folder, file and link of the old root with its size or
//      target, each file with its inode number and modification time, a
//      random token, state "moving") beside settings.json;
//   2. the mark: a file named after the token at the top of the new root,
//      before anything else is written there;
//   3. every file listed (only it: a FIFO or another file that took its
//      name stays where it is, and the move fails on it): renamed within
//      one file system; across file systems copied to a temporary name,
//      fsynced, verified by size and renamed into place (the original
//      stays), its checksum taken as it is copied;
//   4. state "moved" once every file is in place and verified, the list
//      now with the checksum of every copy;
//   5. the four folder settings switched in one atomic write of
//      settings.json;
//   6. state "cleaning": originals that were copied are deleted, each once
//      its copy is found to be another file with its bytes;
//   7. the journal is removed, then the mark;
//   8. the old root's folders, empty now, are removed.
// A failure before 5 moves everything back and keeps the old settings; the
// journal says "moving" again before the first file goes back. An
// interrupted relocation is finished or undone by recover() at the next
// start: "moving" is rolled back to the old root, "moved" and "cleaning" go
// on to the new one. So the library is always whole at one of the two roots.
// A journal that cannot be read, or names a state this program does not
// know, is left as it is and stops the start: the library may lie at either
// root, and only the user can tell. So does a journal the folders and the
// settings do not bear out, checked whole before anything is touched:
// - the new root bears the mark of the journal's token (before the mark
//   was made nothing was written there: a "moving" journal whose new root
//   is missing or empty is simply dropped), and the old root holds nothing
//   the list does not name;
// - the settings stored now are the ones the move started from (or, once
//   it said "moved", the ones it was switching to), so a journal left over
//   or naming a folder that is not the library is not acted on;
// - the two roots are different folders, neither inside the other, by
//   device and inode (a link in a parent or a bind mount does not hide
//   that they are one);
// - no path below a root is followed through a symbolic link;
// - going on needs every listed entry in place at the new root, each file
//   the renamed original (its inode, size and time) or the move's copy
//   (its checksum), and each original still at its old place a file with
//   the same bytes as its copy, which alone lets it be removed;
// - going back takes only what it lists (or the copies of it cut short),
//   leaving anything else where it is: a file goes back to a free place
//   only as the renamed original (its inode, size and time), and goes
//   where its old place holds another file with its bytes.
// So a journal moves no stranger's file, removes nothing it cannot vouch
// for and never switches to a root without the library.
// Journals of earlier versions name no token (and record no times, or no
// inodes, or no list): nothing shows their new root is the move's, so they
// are refused like damaged ones.
//
// Going back never deletes a file at the new root that is not a verified
// copy (same kind, same bytes) of the file at its old place: when the old
// place holds something else (written there after the file had moved, so
// after the mark), the moved file goes back and the newcomer is set aside
// beside it, or, when the file at the old place is the original (a copy
// across file systems), the copy is set aside there instead.
//
// Symbolic links are moved as links and never followed. Core only (Qt Core
// and POSIX): the settings window runs it on a worker thread, and a start of
// the program runs recover() before any data folder is opened.

#include "modules/settings/setting_manager.h"  // Json

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace relocation {

// The four folder settings.
struct Folders {
    QString all_data_folder;
    QString thumbnail_folder;
    QString data_index_folder;
    QString temp_folder;
    bool operator==(const Folders&) const = default;
};

struct Plan {
    Folders from;
    Folders to;
    QString old_root;  // canonical
    QString new_root;  // canonical
};

// Why `new_root` cannot take the data of `current`, or "" with `plan`
// filled: an empty or missing current root, a target inside the source or
// the source inside the target, the same folder, a configured data folder
// outside the current root, a target that is not an empty folder (a
// missing target is created).
QString prepare(const Folders& current, const QString& new_root, Plan* plan);

// True when `folder` has no entry at all (hidden ones count); a missing
// folder counts as empty.
bool is_folder_empty(const QString& folder);
// Why `folder` cannot be chosen as the new data root, for the user: "" when
// it is an empty folder or does not exist; otherwise it is not empty, it is
// not a folder, or it cannot be read (with the system's reason, in Chinese).
QString target_refusal(const QString& folder);
// The system's reason `err` (an errno value) for the user, in Chinese.
QString reason_text(int err);

// Undoing: a relocation that failed after its files were in place goes back.
enum class Phase { Moving, Moved, Switched, Cleaning, Done, Undoing };

struct Result {
    bool ok = false;
    QString error;          // why the relocation did not complete
    QStringList failed;     // files that could not be moved ("path: reason")
    int files = 0;          // files found in the source
};

struct Hooks {
    // Called after each file's move job with (done, total), on a pool thread.
    std::function<void(int done, int total)> progress;
    // Called as each phase is reached (before its work), on the caller's
    // thread; tests use it to interrupt the relocation at a chosen point.
    std::function<void(Phase phase)> phase;
    // Called after each file put back by an undo, with the number so far.
    std::function<void(int undone)> undo_progress;
    // Writes the four folder settings; the settings store when empty (tests
    // make it fail).
    std::function<bool(const Folders& to)> write_settings;
    // Number of move jobs that run at once.
    int threads = 1;
};

// The journal's path: beside settings.json.
QString journal_path();

// Runs the whole relocation of `plan` on the calling thread (the file moves
// on `hooks.threads` threads of its own). No exception leaves it.
Result run(const Plan& plan, const Hooks& hooks = {});

struct Recovery {
    QString line;          // for the log; "" when there was nothing to do
    bool stopped = false;  // the journal could not be acted on (or not wholly) and is left
    QString journal;       // its path
    // The two roots as far as the journal names them ("" when it cannot be
    // read or names none).
    QString old_root;
    QString new_root;
    // Gone on to the new root (the move completed), rather than back.
    bool completed = false;
    // Where the library lives whatever the journal lists, when that is
    // known: the new root once it is "cleaning" with the settings switched
    // (what the library wrote there since is its own).
    QString library_root;
    // For the person, in Chinese: why the journal could not be acted on
    // (when `stopped`); the files left where they stand, each with why
    // ("path（原因）"); the files a later start tries again (not moved back,
    // or not looked at).
    QString reason;
    QStringList left;
    QStringList kept_files;
};

// Finishes or undoes an interrupted relocation found in the journal. Call
// once at start, after the settings have loaded and before any data folder
// is used. When it says `stopped`, the journal is left; the start tells the
// person and goes on with the library where it is whole (settle_at_start).
// `went_on`: an earlier start told of this very journal and went on with
// the library at the folder the settings name, which may hold what the
// library wrote since.
Recovery recover_journal(bool went_on = false);
// recover_journal()'s line.
QString recover();

// Pool size for the move jobs: half the logical processors, rounded down,
// when there are more than 2; otherwise the processor count.
int pool_size(int logical_processors);

} // namespace relocation
