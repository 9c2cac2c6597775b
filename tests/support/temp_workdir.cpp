/*
 * Moves the test process into a throwaway folder and back. The constructor saves the working
 * folder and environment, redirects both, then resets the settings singletons and the log; the
 * destructor undoes this and deletes the folder last. All of this is state of the whole process,
 * so of two live TempWorkDir objects the later one must go first.
 */
#include "temp_workdir.h"

#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"
#include "modules/settings/setting_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <unistd.h>

bool remove_tree(const QByteArray& path)
{
    if (path.isEmpty())
        return true;
    // FTW_DEPTH reports a folder after its contents, as FTW_DP, so rmdir finds it empty: for
    // a/b.txt, unlink takes the file, then rmdir takes a.
    const int rc = ::nftw(
        path.constData(),
        [](const char* name, const struct stat*, int type, struct FTW*) {
            // A name already gone counts as removed; another error returns -1, which ends the
            // walk.
            return (type == FTW_DP ? ::rmdir(name) : ::unlink(name)) == 0 || errno == ENOENT ? 0 : -1;
        },
        16, FTW_DEPTH | FTW_PHYS);
    return rc == 0 || errno == ENOENT;
}

void use_private_runtime_folder()
{
    static std::unique_ptr<QTemporaryDir> folder;
    if (folder)
        return;
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-test-runtime-XXXXXX"));
    if (!folder->isValid())
        return;
    setenv("XDG_RUNTIME_DIR", QFile::encodeName(folder->path()).constData(), 1);
    // Registered after the static pointer is initialised, so it runs before that pointer's
    // destructor.
    std::atexit([] {
        if (folder)
            remove_tree(QFile::encodeName(folder->path()));
    });
}

void reset_process_state()
{
    logger().flush();
    SettingChangeValue::reset_for_tests();
    SettingsManager::reset_for_tests();
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), true, true);
}

TempWorkDir::TempWorkDir() : dir_(QDir::tempPath() + QStringLiteral("/oriventa-test-XXXXXX"))
{
    // Removed by remove_tree, which also takes names that are not UTF-8.
    dir_.setAutoRemove(false);
    char buf[4096];
    if (getcwd(buf, sizeof buf))
        old_cwd_ = buf;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        const char* v = std::getenv(name);
        // An unset variable is kept as nullopt, so the destructor unsets it again rather than
        // leaving it empty.
        old_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    const QByteArray root = dir_.path().toUtf8();
    QDir(dir_.path()).mkpath(QStringLiteral("home/.local/share"));
    setenv("HOME", QByteArray(root + "/home").constData(), 1);
    // Unset, it defaults to $HOME/.local/share, the folder made above.
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", QByteArray(root + "/home/.config").constData(), 1);
    setenv("XDG_CACHE_HOME", QByteArray(root + "/home/.cache").constData(), 1);
    if (chdir(root.constData()) != 0)
        ADD_FAILURE() << "cannot enter " << root.constData();
    // Must follow chdir, because the log path is relative.
    reset_process_state();
}

TempWorkDir::~TempWorkDir()
{
    logger().flush();
    if (!old_cwd_.isEmpty() && chdir(old_cwd_.constData()) != 0)
        ADD_FAILURE() << "cannot return to " << old_cwd_.constData();
    for (const auto& [name, value] : old_env_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    SettingChangeValue::reset_for_tests();
    SettingsManager::reset_for_tests();
    // Keep later log lines out of the folder that is about to go.
    logger().reset_sinks(QStringLiteral("logs/mylog.log"), true, false);
    if (dir_.isValid() && !remove_tree(QFile::encodeName(dir_.path())))
        ADD_FAILURE() << "cannot remove " << dir_.path().toStdString();
}

QString TempWorkDir::file(const QString& relative) const
{
    return QDir(dir_.path()).filePath(relative);
}

QString TempWorkDir::write(const QString& relative, const QByteArray& data) const
{
    const QString p = file(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly)) {
        // This does not end the test; the caller still gets the path.
        ADD_FAILURE() << "cannot write " << p.toStdString();
        return p;
    }
    f.write(data);
    return p;
}

QStringList TempWorkDir::log_lines() const
{
    logger().flush();
    QFile f(file(QStringLiteral("logs/mylog.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The final newline leaves an empty last piece: "a\nb\n" splits into three, and two lines are
    // returned.
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
