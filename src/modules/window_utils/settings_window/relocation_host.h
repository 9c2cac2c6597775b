#pragma once
// What a relocation of the data root needs of the running application. The
// controller installs it once at start-up:
//   - `busy`: why the data cannot move now ("" when they can): a folder scan
//     or a folder deletion is running;
//   - `hold`: with true, holds off what the application starts by itself
//     (the scheduled rescan, counts) from the first "busy" check on, while
//     the user chooses; with false, lets it run again (the move was not
//     made). A move that starts keeps the hold until `restart`;
//   - `stop`: stops every data user that holds a file under the data root
//     (a running scan, the search process, every database client) and
//     returns "" once they are stopped, else why not (then nothing moves,
//     and `restart` follows);
//   - `restart`: starts them again on the folders the settings name now (the
//     new ones after a completed relocation, the old ones after a failed one)
//     and ends the hold;
//   - `tell`: shows the user a message (title, text) over the application's
//     window: the end of a move whose settings dialog is no longer shown.
// All five run on the GUI thread.

#include <QString>

#include <functional>

namespace relocation {

struct DataUsers {
    std::function<QString()> busy;
    std::function<QString()> stop;
    std::function<void()> restart;
    std::function<void(bool on)> hold;
    std::function<void(const QString& title, const QString& text)> tell;
};

void install_data_users(DataUsers users);
const DataUsers& data_users();

} // namespace relocation
