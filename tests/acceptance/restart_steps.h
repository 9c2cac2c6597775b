#pragma once
// Steps of the journeys that end and restart the program: a folder large
// enough that its scan lasts a while, adding a folder through the wizard on
// a library that already holds folders, finding one of the program's worker
// processes, and reading one library folder as it is stored.

#include "program_session.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace acceptance {

// Clicks the line holding `text` once the screen also shows `shown` (one
// reading of the screen for both); false when that did not happen in time.
bool click_text_with(ProgramSession& p, const QString& shown, const QString& text, const QString& shot,
                     int timeout_ms = 15000);

// Pictures of the larger folder: its import lasts several seconds.
inline constexpr int kLargeFolderPictures = 30;

// Fills `folder` with `count` photo-like pictures (JPEG, a few sub-folders);
// returns their paths, empty when one could not be written.
QStringList make_large_folder(const QString& folder, int count);

// Opens the wizard from the library page's "添加文件夹" button, walks it to
// its folder page (pages seen before are passed with "下一步"), chooses
// `folder` in Qt's folder chooser by typing its path and starts the import.
// Screenshots are `<shot>_*`. False when a step was not found on screen.
bool add_folder_through_wizard(ProgramSession& p, const QString& folder, const QString& shot);

// The first of the program's processes started as worker `role` ("scan",
// "save", ...), if one runs now.
std::optional<qint64> worker_process(qint64 program_pid, const QString& role);

// Holds a scan where a large folder's scan would still be at work: from its
// making on, the first picture loader of the program's that starts is
// stopped (SIGSTOP), so its scan waits on it, however quick the machine,
// until the program ends the job (a stop ends its loaders, held or not).
// It watches from before the step that starts the scan: a loader of a few
// small pictures has decoded them all and ended within the time a click
// takes. Whatever is still held is let go when this goes.
class HeldLoaders {
public:
    explicit HeldLoaders(qint64 program_pid);
    ~HeldLoaders();
    HeldLoaders(const HeldLoaders&) = delete;
    HeldLoaders& operator=(const HeldLoaders&) = delete;
    // Whether a loader was stopped within `timeout_ms`.
    bool held(int timeout_ms);
    // The program's processes seen while watching (the first 40): pid,
    // command line and state when first seen, and whether it was stopped.
    QString seen() const;

private:
    mutable std::mutex lock_;
    std::map<qint64, QString> seen_;
    std::condition_variable changed_;
    std::set<qint64> held_;
    bool stopped_one_ = false;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// Waits until the program's scans have ended: a scan process was seen (or
// none came within a few seconds) and none has run for three seconds. The
// last screenshot is `shot`. False when scans still ran at the timeout.
bool wait_for_scans_to_end(ProgramSession& p, const QString& shot, int timeout_ms);

// The id of the library folder stored for `folder_path`, if it is stored.
std::optional<qint64> stored_folder_id(const QString& folder_path);

// Checks the stored library folder `folder_path` (its rows, index file and
// thumbnails at the data folders the settings name now) with the checks the
// scanning tests use; `files` are the folder's files.
void expect_sound_folder(const QString& folder_path, const QStringList& files, bool final_round);

// How many thumbnails the data folders hold for library folder `id`.
int thumbnails_of(qint64 id);

// The library as the data folders the settings name hold it now.
struct LibraryPlace {
    long long folders = 0;    // folder rows
    long long files = 0;      // file rows
    int thumbnails = 0;       // thumbnail files
    QStringList index_files;  // "<id>.index" of every folder that has one
    QStringList folder_names; // last path component of every library folder
};
LibraryPlace library_place();

// Opens the settings window from the title bar's menu button and its
// "设置" entry. The screenshot is `<shot>_menu`.
bool open_settings_window(ProgramSession& p, const QString& shot);
// Closes the settings window (Escape, as a keyboard user would).
void close_settings_window(ProgramSession& p, const QString& shot);

// Searches the library for a file by its name (the search box's file-name
// mode), opens the first hit and reads its name in the details panel.
// Screenshots are `<shot>_*`.
bool search_finds_file(ProgramSession& p, const QString& name, const QString& shot);
// The name of a picture the library holds (plain letters first, so that it
// can be typed).
QString stored_picture_name();

// Whether `folder` holds no file (folders may be left), or is gone.
bool folder_unused(const QString& folder);

} // namespace acceptance
