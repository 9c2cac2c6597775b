#pragma once
// Where the Windows-shaped folder defaults land on this platform.

#include <QString>

// The root that the data folders prefer ("D:\" on Windows). On Linux there is
// no drive D:, so the write probe on it fails and the fallback applies.
QString preferred_data_root();

// The user's local application-data folder: %USERPROFILE%\AppData\Local on
// Windows, $XDG_DATA_HOME (or ~/.local/share) elsewhere.
QString local_app_data_folder();

// Turns a path written with backslashes into this platform's separators
// (unchanged on Windows).
QString to_native_layout(const QString& path);
