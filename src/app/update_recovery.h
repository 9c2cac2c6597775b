#pragma once
// An update that was cut short (the updater killed or the machine stopped in
// the middle) leaves its journal in the program folder. Before anything else
// reads the folder, the program asks the updater to finish or undo it, so the
// program never runs from a half-replaced installation. An updater killed
// before it wrote a journal leaves only its lock (or the journal's temporary
// file): the same call has the updater remove those.
//
// A journal the updater cannot act on (torn, unreadable) stays where it is,
// and so does the backup beside it: the user is told once per such journal,
// in a box at start, with the backup folder's place; later starts of the
// same journal say nothing more.
//
// An updater that does not end within its bound (it hangs) is stopped, and
// what the folder held then is noted beside the journal
// ("update_journal.json.unfinished"): a later start that finds the same
// journal, leftovers and updater files does not wait on it again and goes on
// with the installation as it is. Any change there (a new updater put in
// place, the journal gone or changed) has the next start ask again.

#include <QString>

#include <functional>

// The word the program passes to the updater; the updater holds the same.
inline constexpr char kUpdaterLaunchToken[] = "q7v2m9x4k1r8t3";

// The updater that starts this program after an update hands it a socket
// (updater/ready_channel.h) and waits for the mark there (or for the
// program's end, or its bound) before it keeps the new version.
// Takes the ready channel out of the environment, first thing at start, so
// that no process this program starts inherits it; a variable that names no
// socket is passed over.
void take_updater_ready_channel();
// Tells the updater, once, that the main window is up; then the channel is
// closed. Nothing when no updater waits (or it is gone).
void tell_updater_window_ready();

// The waits of a recovery, as the start tells them.
enum class RecoveryStep {
    Check,   // the installed updater is asked whether it runs (--version)
    Repair,  // the updater finishes or undoes an update cut short
    Clean,   // the updater removes what a killed updater left (no journal)
};

struct UpdateRecovery {
    enum class Outcome {
        Nothing,   // nothing of an updater in the folder
        Repaired,  // the installation is whole again (the old one or the new one)
        InHand,    // the updater that applied the update still watches it
        Failed,    // the journal stays: the installation could not be checked
        Stopped,   // the program was asked to end while it waited (the updater ended with it)
    };
    Outcome outcome = Outcome::Nothing;
    // Failed: the updater's own words, or why it could not be asked.
    QString reason;
    // Failed because the updater did not end in time (now, or at an earlier
    // start that left the same folder): the reason in the user's words.
    QString told_reason;
    // An earlier start waited in vain on this same state: no updater ran.
    bool skipped = false;
    QString journal;  // the journal's path
    QString backup;   // the backup folder's path
};

// Runs "<program folder>/updater --recover <token>" when an updater left
// anything there (its journal, the journal's temporary file, its lock, its
// backup or staging folder), waiting at most `timeout_ms`, and less when
// `stop` turns true (it is asked every tenth of a second). With a journal
// the installed updater may be a new one never seen to run: it must answer
// --version within `check_ms` first, else the copy in the backup folder
// (the updater that applied the update) repairs the installation. No
// updater outlives the wait, nor this program. `waiting` hears of each wait
// as it begins, with its bound. A state an earlier start waited on in vain
// is not waited on again (`skipped`).
UpdateRecovery recover_interrupted_update(const QString& program_dir, int timeout_ms = 120000,
                                          const std::function<bool()>& stop = {}, int check_ms = 10000,
                                          const std::function<void(RecoveryStep, int bound_ms)>& waiting = {});

// True when the file at `path` (the running program's, read before the
// recovery) is no longer the file this process runs: the recovery put the
// other version's program in its place.
bool running_program_replaced(const QString& path);

// What to tell the user about `recovery`: for a journal left in place, a
// message naming the journal and the backup folder (or, without a backup,
// what else the user can do), once per journal (the journal told about is
// remembered beside it); "" otherwise. A journal that is gone forgets what
// was told. Whatever stands at the journal's place (a pipe, a folder) is
// never waited on, and a folder at the note's own name is passed over.
QString update_recovery_notice(const UpdateRecovery& recovery);
