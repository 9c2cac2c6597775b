#pragma once
// Shared pieces of the fuzz targets: a private scratch folder per process
// (HOME and the working folder move there, so nothing a target writes can
// land in the developer's own folders; it goes when the process exits) and a
// loud failure for broken invariants that libFuzzer records as a crash.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace fuzz_support {

// Removes a tree by the bytes of its names (links removed, not followed).
inline void remove_tree(const char* path)
{
    ::nftw(
        path,
        [](const char* name, const struct stat*, int type, struct FTW*) {
            if (type == FTW_DP)
                ::rmdir(name);
            else
                ::unlink(name);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

inline QString scratch_folder()
{
    static const QString folder = [] {
        const char* temp = std::getenv("TMPDIR");
        static std::string name = std::string(temp && *temp ? temp : "/tmp") + "/oriventa-fuzz-XXXXXX";
        const char* made = mkdtemp(name.data());
        if (!made)
            std::abort();
        std::atexit([] { remove_tree(name.c_str()); });
        const QString path = QString::fromLocal8Bit(made);
        setenv("HOME", made, 1);
        setenv("XDG_DATA_HOME", (std::string(made) + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (std::string(made) + "/config").c_str(), 1);
        if (chdir(made) != 0)
            std::abort();
        return path;
    }();
    return folder;
}

[[noreturn]] inline void invariant_broken(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
    std::abort();
}

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

} // namespace fuzz_support
