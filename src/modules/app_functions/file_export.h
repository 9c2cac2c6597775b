#pragma once
// Copies a file into a folder under a name that is free there: an existing
// file is never replaced ("photo.jpg" taken: "photo (2).jpg", then
// "photo (3).jpg"), nor written through a link. Only a regular file is
// copied, never waiting on a pipe put at its name; its bytes, times and
// permission bits are of the file that was opened. A copy that fails
// leaves nothing behind. Runs on any thread.

#include <QString>

namespace file_export {

struct Result {
    bool ok = false;
    QString target;  // the copy's path
    QString error;   // why it failed, for a person
    QString detail;  // the system's words, for the log
};

Result copy_to_folder(const QString& source, const QString& folder);

} // namespace file_export
