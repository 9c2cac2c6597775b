#pragma once
// What a relocation of the data root needs of the running application. The
// controller installs it once at start-up:
//   - `busy`: why the data cannot move now ("" when they can): a folder scan
//     or a folder deletion is running;
//   - `stop`: stops the search process and closes every database client
//     that holds a file under the data root, and returns once they are
//     stopped;
//   - `restart`: starts them again on the folders the settings name now (the
//     new ones after a completed relocation, the old ones after a failed one).
// All three run on the GUI thread.

#include <QString>

#include <functional>

namespace relocation {

struct DataUsers {
    std::function<QString()> busy;
    std::function<void()> stop;
    std::function<void()> restart;
};

void install_data_users(DataUsers users);
const DataUsers& data_users();

} // namespace relocation
