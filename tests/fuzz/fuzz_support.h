#pragma once
// Shared pieces of the fuzz targets: a private scratch folder per process
// (HOME and the working folder move there, so nothing a target writes can
// land in the developer's own folders) and a loud failure for broken
// invariants that libFuzzer records as a crash.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz_support {

inline QString scratch_folder()
{
    static const QString folder = [] {
        char name[] = "/tmp/oriventa-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        if (!made)
            std::abort();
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
