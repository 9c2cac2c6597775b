#pragma once
// Command-line habits every benchmark shares: "--help" (or "-h") prints the
// usage and ends with status 0 before anything is built or generated, and a
// folder argument that names no folder is refused with status 2 instead of
// being created or waited on.

#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstring>

namespace bench {

// True when the command line asks for help; the usage is then printed.
inline bool asks_for_help(int argc, char** argv, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

// False, after a message naming `what`, when `path` is given and is no folder.
inline bool folder_or_empty(const char* program, const char* what, const QString& path)
{
    if (path.isEmpty() || QFileInfo(path).isDir())
        return true;
    std::fprintf(stderr, "%s: %s '%s' is not a folder\n", program, what, qPrintable(path));
    return false;
}

} // namespace bench
