#pragma once
// Each worker process gets a temporary folder of its own
// ("<temp>/oriventa-worker-XXXXXX", its TMPDIR), where converted pictures and
// the like go. The parent removes it when it reaps the worker; the worker
// removes it itself when it ends or is sent SIGTERM (its parent may be gone,
// killed with SIGKILL); and folders whose worker is gone without either are
// removed by `remove_stale_worker_folders`, which the application calls at
// start. The folder holds a file "owner" with the worker's process id.

#include <QString>

inline constexpr char kWorkerTempPrefix[] = "oriventa-worker-";
inline constexpr char kWorkerTempOwnerFile[] = "owner";

// In the worker: when TMPDIR is the worker's own folder, remove it at the
// worker's end and on SIGTERM (the signal is then raised again).
void claim_worker_temp_folder();
void remove_claimed_worker_temp_folder();

// In the parent, once it has reaped the worker: removes the worker's folder.
// Workers the worker started may still be ending and writing inside it; while
// anything but the owner note is left, the note stays, so that the sweep
// below knows the folder's worker has ended and removes the rest.
void remove_reaped_worker_folder(const QString& path);

// Removes the worker folders in `temp_dir` (default: the system's) whose
// worker has ended, and those without an owner older than `min_age_ms`.
// Returns how many were removed.
int remove_stale_worker_folders(const QString& temp_dir = QString(), int min_age_ms = 60000);
