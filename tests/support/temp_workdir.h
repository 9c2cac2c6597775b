#pragma once
// Gives a test a fresh, empty working folder: every relative path of the
// program (settings.json, logs/, model/, …) resolves inside it, HOME and the
// XDG folders point inside it so the data-folder fallback lands there too, and
// the per-process settings and log are set up anew. Everything is restored and
// removed when the object goes away.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    QString path() const { return dir_.path(); }
    // Absolute path of `relative` inside the folder.
    QString file(const QString& relative) const;
    // Writes `data` to `relative` (parents created) and returns its absolute path.
    QString write(const QString& relative, const QByteArray& data) const;
    // The log file's lines written so far (waits for the queued writer).
    QStringList log_lines() const;

private:
    QTemporaryDir dir_;
    QByteArray old_cwd_;
    std::map<std::string, std::optional<std::string>> old_env_;
};

class WorkDirTest : public ::testing::Test {
protected:
    TempWorkDir work;
};

// Removes `path` and everything below it by the bytes of the names, so
// names that are not UTF-8 go too (Qt's own removal decodes and re-encodes
// them and leaves them behind). Links are removed, never followed.
bool remove_tree(const QByteArray& path);

// Gives the test process a runtime folder of its own (XDG_RUNTIME_DIR) that
// goes when the process ends; without it Qt makes a shared
// "<temp>/runtime-<user>" that outlives every run. Called by the test mains.
void use_private_runtime_folder();

// Resets the per-process singletons (settings store, access object) and
// re-creates the log sinks in the current working folder.
void reset_process_state();
