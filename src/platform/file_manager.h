#pragma once
// Showing files to the user in the desktop's own programs. Revealing a file
// asks the session's file manager (the FileManager1 D-Bus service) to open
// its folder with the file selected; without that service the folder is
// opened by the desktop. Nothing here starts a command line.
//
// The calls return at once: the D-Bus call is asynchronous. Tests replace the
// actions with recorders (ScopedActions).

#include <QString>
#include <QUrl>

#include <functional>

namespace file_manager {

// Reveals `path` (a file or a folder) selected in its parent folder.
void show_item(const QString& path);
// Opens a folder (or any local file) with the desktop's default program.
void open_path(const QString& path);
// Opens a web address in the browser.
void open_url(const QUrl& url);

struct Actions {
    std::function<void(const QString& path)> show_item;
    std::function<void(const QString& path)> open_path;
    std::function<void(const QUrl& url)> open_url;
};

// The desktop's own actions.
Actions desktop_actions();

// Installs actions for its life; members left empty keep the current ones.
class ScopedActions {
public:
    explicit ScopedActions(const Actions& actions);
    ~ScopedActions();
    ScopedActions(const ScopedActions&) = delete;
    ScopedActions& operator=(const ScopedActions&) = delete;

private:
    Actions saved_;
};

}  // namespace file_manager
