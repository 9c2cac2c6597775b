#pragma once
// One level of a library folder as the library tree lists it: the pictures
// and videos (records for the grid) and the sub-folders (items for the
// tree). Runs on a pool thread; reads the file system only.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <functional>

// Whether a directory entry's name is listed: its extension (the text after
// the last dot, lower-cased) is a picture or video extension.
bool is_listed_name(const QString& name);

struct FolderListingResult {
    // Records {path, folder_path, folder_id}, in the order of the folder.
    QVariantList records;
    // Sub-folders (name, full path), in the order of the folder.
    QList<QPair<QString, QString>> sub_folders;
    // The folder's modification time text, read after the listing.
    QString update_time;
    // Why the folder could not be read (empty when it was).
    QString error;
    bool cancelled = false;
    // Whether `on_first` was called.
    bool first_reported = false;
};

// Lists `folder` (one level, in the order the file system gives). Records
// carry `folder_path` and `folder_id` of the library folder. As soon as more
// than `first_limit` records are found, `on_first` gets the first
// `first_limit` of them (with the folder's time), once. Checks `cancel`
// before every entry.
FolderListingResult list_folder(const QString& folder, const QString& folder_path, qint64 folder_id,
                                int first_limit, const std::atomic<bool>& cancel,
                                const std::function<void(const QVariantList& first, const QString& update_time)>&
                                    on_first = {});
