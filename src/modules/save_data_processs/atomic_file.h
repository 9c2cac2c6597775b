#pragma once
// Files that must survive a crash whole or not at all: the bytes go to a
// temporary file in the same folder, which is flushed, synced to disk and
// then renamed over the target; the folder is synced afterwards so the rename
// itself is durable.

#include <QByteArray>
#include <QString>

// `sync_folder` false leaves the folder's sync to the caller, who syncs each
// folder once after a group of files (sync_parent_folder): until then a crash
// may lose the rename, never leave half a file.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error, bool sync_folder = true);

// The same for a group of files, in two steps, so that their syncs cost one
// file-system commit instead of one each: `stage` writes a file's bytes to
// its temporary file and starts writing them to disk; `finish` (after every
// file of the group is staged) syncs the temporary file and renames it over
// the target. Each file is thus synced before its rename, as above; the
// folders are the caller's to sync afterwards. Both steps may run on several
// threads for different files. A staged file that is not finished is
// removed when its StagedFile goes.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    static StagedFile stage(const QString& path, const QByteArray& bytes, QString* error);
    bool is_staged() const { return !temp_.isEmpty(); }
    // Syncs and renames; false with `error` when either fails (the temporary
    // file is then removed and the target left as it was).
    bool finish(QString* error);
    const QString& path() const { return path_; }

private:
    QString path_;
    QByteArray temp_;
};

// Syncs the folder entry of `path` (after a rename or a removal).
void sync_parent_folder(const QString& path);
// Syncs the entries of `folder` itself.
void sync_directory(const QString& folder);
