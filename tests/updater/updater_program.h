#pragma once
// The updater program as the application starts it, for the tests that run
// it: a copy of the real executable in an installation folder, a stand-in
// application process (or the real program), and what they leave behind.

#include "process_tree.h"
#include "updater/launch_token.h"
#include "updater_test_support.h"
#include "time_scale.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace upd_test {

// Reads `p`'s standard output into `seen` until it holds `text`, or `p`
// stays silent for `quiet_ms`.
inline bool read_until(QProcess& p, const QByteArray& text, QByteArray* seen, int quiet_ms)
{
    while (!seen->contains(text) && p.waitForReadyRead(quiet_ms))
        *seen += p.readAllStandardOutput();
    return seen->contains(text);
}

class UpdaterProgram : public ::testing::Test {
protected:
    // Each row of a table starts from an installation of its own.
    void start_afresh()
    {
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        install = QDir(tmp.path()).canonicalPath() + QStringLiteral("/install");
        elsewhere = QDir(tmp.path()).canonicalPath() + QStringLiteral("/elsewhere");
        QDir().mkpath(install);
        QDir().mkpath(elsewhere);
        install_copy(QStringLiteral(ORIVENTA_UPDATER_BIN), install + QStringLiteral("/updater"));
        install_copy(QStringLiteral(ORIVENTA_APP_STAND_IN), install + QStringLiteral("/Oriventa"));
        write_file(install + QStringLiteral("/a.txt"), "old a");
        write_file(install + QStringLiteral("/remove_me.txt"), "remove me");
        write_file(install + QStringLiteral("/lib/libx.so.1"), "library");
        write_file(install + QStringLiteral("/data/db.sqlite"), "user data");
        write_file(elsewhere + QStringLiteral("/a.txt"), "not the installation");
        make_zip(install + QStringLiteral("/update_zip_folder/u.zip"),
                 {{"a.txt", "new a"}, {"lib/libx.so.1", "new library"}, {"data/db.sqlite", "migrated"},
                  {"bin/tool.dll", "tool"}, {"deleted_files.txt", "remove_me.txt\n"}});
    }

    void TearDown() override
    {
        for (const qint64 pid : std::as_const(started))
            ::kill(pid_t(pid), SIGKILL);
    }

    static void install_copy(const QString& from, const QString& to)
    {
        QFile::remove(to);
        ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
        ASSERT_TRUE(QFile::setPermissions(to, QFile::permissions(from)));
    }

    // `exit_wait_ms`: how long the handed-over program may take to exit on
    // its own; the stand-in never does unless told, so it is short by default.
    // `watch_ms`: how long the new program gets to say that its window is up
    // (the stand-in says so at once), and the new updater to answer its
    // self-check. `extra` reaches the updater and the programs it starts.
    void start_updater(QProcess* p, const QStringList& args, int step_ms = 0, int exit_wait_ms = 300,
                       int watch_ms = scaled_ms(30000), const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The bounds the updater holds by itself: none of them is set.
        for (const QString& key : env.keys()) {
            if (key.startsWith(QLatin1String("ORIVENTA_UPDATER_")))
                env.remove(key);
        }
        if (at_own_defaults) {
            for (const QString& key : extra.keys())
                env.insert(key, extra.value(key));
            p->setProcessEnvironment(env);
            p->setWorkingDirectory(elsewhere);
            p->start(install + QStringLiteral("/updater"), args);
            ASSERT_TRUE(p->waitForStarted(scaled_ms(5000)));
            return;
        }
        env.insert(QStringLiteral("ORIVENTA_UPDATER_EXIT_WAIT_MS"), QString::number(exit_wait_ms));
        env.insert(QStringLiteral("ORIVENTA_UPDATER_STEP_MS"), QString::number(step_ms));
        env.insert(QStringLiteral("ORIVENTA_UPDATER_FAILURE_PAUSE_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("ORIVENTA_UPDATER_FAILED_CLOSE_MS"), QStringLiteral("0"));
        // A program that cannot say its window is up has started when it
        // still runs after this long.
        env.insert(QStringLiteral("ORIVENTA_UPDATER_START_WATCH_MS"), QString::number(scaled_ms(800)));
        env.insert(QStringLiteral("ORIVENTA_UPDATER_READY_WAIT_MS"), QString::number(watch_ms));
        env.insert(QStringLiteral("ORIVENTA_UPDATER_SELF_CHECK_MS"), QString::number(watch_ms));
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        p->setProcessEnvironment(env);
        if (ignore_sigchld)
            p->setChildProcessModifier([] { ::signal(SIGCHLD, SIG_IGN); });
        p->setWorkingDirectory(elsewhere);  // never the installation
        p->start(install + QStringLiteral("/updater"), args);
        ASSERT_TRUE(p->waitForStarted(scaled_ms(5000)));
    }

    // Runs the updater to its end; its standard output.
    QByteArray run_updater(const QStringList& args, int* exit_code)
    {
        QProcess p;
        start_updater(&p, args);
        EXPECT_TRUE(p.waitForFinished(scaled_ms(30000)));
        *exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return p.readAllStandardOutput();
    }

    // Starts the stand-in application from the installation and waits for
    // its note; with `watch` it notes every content of that file it sees
    // while it runs; with `exit_ms` it ends by itself after that long, as the
    // program does once it has started the updater.
    qint64 start_app(QProcess* app, const QString& watch = {}, int exit_ms = -1)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!watch.isEmpty())
            env.insert(QStringLiteral("ORIVENTA_STAND_IN_WATCH"), watch);
        if (exit_ms >= 0)
            env.insert(QStringLiteral("ORIVENTA_STAND_IN_EXIT_MS"), QString::number(exit_ms));
        app->setProcessEnvironment(env);
        app->setWorkingDirectory(install);
        app->start(install + QStringLiteral("/Oriventa"), {});
        EXPECT_TRUE(app->waitForStarted(scaled_ms(5000)));
        started << app->processId();
        for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().isEmpty(); ++i)
            QThread::msleep(10);
        return app->processId();
    }

    // The whole lines of a file that others append to while it is read: a
    // file not made yet has none, and neither has one that is made but not
    // yet written, nor a last line still without its end.
    static QStringList whole_lines(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QByteArray bytes = f.readAll();
        bytes.truncate(bytes.lastIndexOf('\n') + 1);
        return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QStringList log_lines() const { return whole_lines(install + QStringLiteral("/logs/mylog.log")); }

    QStringList started_lines() const { return whole_lines(install + QStringLiteral("/started.log")); }

    // What the real program needs to run here: its own home, no display,
    // no model host, start-up boxes that close themselves.
    QProcessEnvironment program_env() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), tmp.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), tmp.path() + QStringLiteral("/xdg-data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.path() + QStringLiteral("/xdg-config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp.path() + QStringLiteral("/xdg-runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ORIVENTA_MODEL_HOST"), QString());
        // Its start-up boxes close themselves.
        env.insert(QStringLiteral("ORIVENTA_BOX_TIMEOUT_MS"), QString::number(scaled_ms(300)));
        QDir().mkpath(tmp.path() + QStringLiteral("/xdg-runtime"));
        QFile::setPermissions(tmp.path() + QStringLiteral("/xdg-runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return env;
    }

    void start_program(QProcess* app)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QProcessEnvironment own = program_env();
        for (const QString& key : own.keys())
            env.insert(key, own.value(key));
        app->setProcessEnvironment(env);
        app->setWorkingDirectory(elsewhere);
        if (ignore_sigchld)
            app->setChildProcessModifier([] { ::signal(SIGCHLD, SIG_IGN); });
        app->start(install + QStringLiteral("/Oriventa"), {});
        ASSERT_TRUE(app->waitForStarted(scaled_ms(5000)));
    }

    // Starts the installation's program (the real one, installed by the
    // test) from elsewhere, lets it open its window (its readiness line ends
    // the start-up) and ends it as a user does.
    void run_program()
    {
        QProcess app;
        start_program(&app);
        QByteArray out;
        ASSERT_TRUE(read_until(app, "main window ready", &out, scaled_ms(60000))) << out.constData();
        ::kill(pid_t(app.processId()), SIGTERM);
        ASSERT_TRUE(app.waitForFinished(scaled_ms(60000)));
        EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
    }

    // Processes whose executable is the installation's `name`.
    QList<qint64> running(const QString& name) const
    {
        QList<qint64> out;
        const QByteArray want = QFile::encodeName(install + QLatin1Char('/') + name);
        for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool ok = false;
            const qint64 pid = e.toLongLong(&ok);
            char buf[4096];
            const ssize_t n = ok ? ::readlink(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid)).constData(), buf, sizeof buf) : -1;
            if (n > 0 && QByteArray(buf, n) == want && process_alive(pid))
                out.append(pid);
        }
        return out;
    }

    QStringList update_args(qint64 pid = 0) const
    {
        QStringList args{QStringLiteral("Oriventa 安装中..."), QStringLiteral("update_zip_folder/u.zip"),
                         QStringLiteral("Oriventa"), QLatin1String(kLaunchToken)};
        if (pid > 0)
            args << QString::number(pid);
        return args;
    }

    QTemporaryDir tmp;
    QString install, elsewhere;
    QList<qint64> started;
    // The updater is started with none of its bounds set (start_updater()'s
    // own arguments are passed over): what it does by itself.
    bool at_own_defaults = false;
    // The updater (or the program) is started with SIGCHLD ignored: unless it
    // sets the disposition back, its children are reaped by the kernel, and
    // it cannot wait for them.
    bool ignore_sigchld = false;
};

} // namespace upd_test
