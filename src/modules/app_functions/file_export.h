#pragma once
// Copies a file into a folder under a name that is free there: an existing
// file is never replaced ("photo.jpg" taken: "photo (2).jpg", then
// "photo (3).jpg"). Times and permission bits travel with the copy; a copy
// that fails leaves nothing behind. Runs on any thread.

#include <QString>

namespace file_export {

struct Result {
    bool ok = false;
    QString target;  // the copy's path
    QString error;   // why it failed
};

Result copy_to_folder(const QString& source, const QString& folder);

} // namespace file_export
