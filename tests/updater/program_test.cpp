// The updater program as the application starts it: a copy of the real
// executable in an installation folder, a stand-in application process, and
// SIGKILL in the middle of an apply followed by recovery.

#include "updater/file_ops.h"
#include "updater/launch_token.h"
#include "updater_test_support.h"
#include "time_scale.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace upd_test;

namespace {

// Reads `p`'s standard output into `seen` until it holds `text`, or `p`
// stays silent for `quiet_ms`.
bool read_until(QProcess& p, const QByteArray& text, QByteArray* seen, int quiet_ms)
{
    while (!seen->contains(text) && p.waitForReadyRead(quiet_ms))
        *seen += p.readAllStandardOutput();
    return seen->contains(text);
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.at(close + 2) != 'Z';
}

class UpdaterProgram : public ::testing::Test {
protected:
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
        env.insert(QStringLiteral("ORIVENTA_UPDATER_EXIT_WAIT_MS"), QString::number(exit_wait_ms));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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
            if (n > 0 && QByteArray(buf, n) == want && alive(pid))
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
    // The updater (or the program) is started with SIGCHLD ignored: unless it
    // sets the disposition back, its children are reaped by the kernel, and
    // it cannot wait for them.
    bool ignore_sigchld = false;
};

TEST_F(UpdaterProgram, BadCommandLinesTouchNothingEndNonZeroAndSayWhy)
{
    QProcess app;
    app.setWorkingDirectory(install);
    app.start(install + QStringLiteral("/Oriventa"), {});
    ASSERT_TRUE(app.waitForStarted(scaled_ms(5000)));
    started << app.processId();
    const QStringList untouched{QStringLiteral("started.log"), QStringLiteral("logs")};
    const auto before = snapshot(install, untouched);

    // Started by hand without a word: nothing asked, nothing done, nothing said.
    int code = -1;
    EXPECT_EQ(run_updater({}, &code), QByteArray());
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/logs/mylog.log")));

    struct Case {
        const char* name;
        std::function<void(QStringList&)> change;
        const char* reason;  // on standard output and in the program's log
    };
    const Case cases[] = {
        {"three arguments", [](QStringList& a) { a = a.mid(0, 3); }, "missing argument"},
        {"token in upper case", [](QStringList& a) { a[3] = a[3].toUpper(); }, "wrong launch token"},
        {"token with a trailing blank", [](QStringList& a) { a[3] += QLatin1Char(' '); }, "wrong launch token"},
        {"program name with a path", [](QStringList& a) { a[2] = QStringLiteral("../elsewhere/Oriventa"); },
         "plain file name"},
        {"pid not a number", [](QStringList& a) { a[4] = QStringLiteral("12ab"); }, "not a process id"},
        {"pid zero", [](QStringList& a) { a[4] = QStringLiteral("0"); }, "not a process id"},
        {"recovery with a wrong token",
         [](QStringList& a) { a = QStringList{QStringLiteral("--recover"), QStringLiteral("nottheword")}; },
         "launch token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(install + QStringLiteral("/logs/mylog.log"));
        QStringList args = update_args(app.processId());
        c.change(args);
        const QByteArray out = run_updater(args, &code);
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(out.contains(c.reason)) << out.constData();
        const QStringList errors = log_lines().filter(QStringLiteral(" | ERROR | updater: "));
        ASSERT_EQ(errors.size(), 1) << log_lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors[0].contains(QLatin1String(c.reason))) << errors[0].toStdString();
        // The word given is not written anywhere.
        EXPECT_FALSE(errors[0].contains(QString::fromLatin1(kLaunchToken).toUpper()));
    }

    EXPECT_TRUE(alive(app.processId()));
    EXPECT_EQ(snapshot(install, untouched), before);
    app.kill();
    app.waitForFinished(scaled_ms(5000));
}

TEST_F(UpdaterProgram, EndsTheApplicationByItsPathAndStartsItAgain)
{
    QProcess app;
    // Its note is seen while it is being written: created, still empty.
    QProcessEnvironment app_env = QProcessEnvironment::systemEnvironment();
    app_env.insert(QStringLiteral("ORIVENTA_STAND_IN_NOTE_PAUSE_MS"), QStringLiteral("300"));
    app.setProcessEnvironment(app_env);
    app.setWorkingDirectory(install);
    app.start(install + QStringLiteral("/Oriventa"), {});
    ASSERT_TRUE(app.waitForStarted(scaled_ms(5000)));
    started << app.processId();
    // A program of the same name elsewhere on the machine must survive.
    QDir().mkpath(tmp.path() + QStringLiteral("/other"));
    install_copy(QStringLiteral(ORIVENTA_APP_STAND_IN), tmp.path() + QStringLiteral("/other/Oriventa"));
    QProcess decoy;
    decoy.start(tmp.path() + QStringLiteral("/other/Oriventa"), {});
    ASSERT_TRUE(decoy.waitForStarted(scaled_ms(5000)));
    started << decoy.processId();
    for (int i = 0; i < scaled_ms(2000) / 10 && started_lines().isEmpty(); ++i)
        QThread::msleep(10);
    ASSERT_EQ(started_lines().size(), 1);

    int code = -1;
    const QByteArray out = run_updater(update_args(app.processId()), &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(out.startsWith("update_zip_folder/u.zip Oriventa\n")) << out.constData();
    EXPECT_TRUE(out.contains("\n100\n")) << out.constData();
    EXPECT_TRUE(app.waitForFinished(scaled_ms(5000)));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(alive(decoy.processId()));

    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    const QStringList lines = started_lines();
    ASSERT_EQ(lines.size(), 2);
    const qint64 again = lines[1].section(QLatin1Char(' '), 0, 0).toLongLong();
    started << again;
    EXPECT_EQ(lines[1].section(QLatin1Char(' '), 1), install);
    EXPECT_TRUE(alive(again));

    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
    EXPECT_EQ(read_file(install + QStringLiteral("/data/db.sqlite")), "migrated");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/remove_me.txt")));
    EXPECT_EQ(read_file(elsewhere + QStringLiteral("/a.txt")), "not the installation");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/backup_")));
    decoy.kill();
    decoy.waitForFinished(scaled_ms(5000));
}

TEST_F(UpdaterProgram, LetsTheHandedProgramExitOnItsOwnBeforeApplying)
{
    // The program shuts down by itself once the updater runs; it must not be
    // killed in the middle of that.
    QProcess app;
    start_app(&app, {}, 1200);
    ASSERT_EQ(started_lines().size(), 1);

    QProcess p;
    start_updater(&p, update_args(app.processId()), 0, 20000);
    ASSERT_TRUE(app.waitForFinished(scaled_ms(10000)));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    ASSERT_TRUE(p.waitForFinished(scaled_ms(30000)));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    const QStringList lines = started_lines();
    ASSERT_EQ(lines.size(), 2);
    started << lines[1].section(QLatin1Char(' '), 0, 0).toLongLong();
}

TEST_F(UpdaterProgram, KilledMidApplyRecoversToOldOrNew)
{
    enum Recovery {
        ByRecover,     // the updater's own recovery
        ByStart,       // the program's start (the real program is installed)
        ByNextUpdate,  // the next update, which then applies
    };
    struct Point {
        int value;     // progress value after which the updater is killed (-1: at `phase`)
        bool is_new;   // the installation recovery must end with
        bool started;  // the new program has been started first
        bool killed;   // false: the updater is left to end by itself
        Recovery by = ByRecover;
        const char* phase = nullptr;  // value -1: the point where it is held and killed
        const char* left = nullptr;   // what that kill leaves for the recovery
    };
    // 20: unpacked, installation untouched; 45: files replaced, deletions
    // pending; 85: the new installation in place, its program not started
    // yet; 100 and started: the new program runs and is being watched (its
    // window never says it is up). A new installation whose start nobody saw
    // goes back to the old one; once the watch has ended, the new one stays.
    // Killed before it changed anything (its lock taken, the package being
    // checked, its first journal written but not yet in place), the updater
    // leaves at most its lock and the journal's temporary file: the next
    // start or the next update removes them.
    constexpr int kLongWatch = 60000;
    const Point points[] = {
        {20, false, false, true}, {45, false, false, true, ByStart}, {85, false, false, true},
        {100, false, true, true}, {100, true, true, false},
        {-1, false, false, true, ByStart, "locked", "updater.lock"},
        {-1, true, false, true, ByNextUpdate, "locked", "updater.lock"},
        {-1, false, false, true, ByStart, "checking", "updater.lock"},
        {-1, true, false, true, ByNextUpdate, "checking", "updater.lock"},
        {-1, false, false, true, ByStart, "journal-tmp", "update_journal.json.update-tmp"},
        {-1, true, false, true, ByNextUpdate, "journal-tmp", "update_journal.json.update-tmp"},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(testing::Message() << point.value << " at " << (point.phase ? point.phase : "-")
                                        << (point.started ? " started" : "") << (point.killed ? "" : " not killed")
                                        << " recovered by " << int(point.by));
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        // Recovered by the program's own start: the installation's program
        // is the real one.
        if (point.by == ByStart)
            install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
        auto old_tree = snapshot(install);

        QProcess p;
        QProcessEnvironment silent;
        if (point.started && point.killed)
            silent.insert(QStringLiteral("ORIVENTA_STAND_IN_READY_MS"), QStringLiteral("-1"));
        if (point.phase)
            silent.insert(QStringLiteral("ORIVENTA_UPDATER_PAUSE_AT"), QLatin1String(point.phase));
        start_updater(&p, update_args(), 15, 300, scaled_ms(point.killed ? kLongWatch : 30000), silent);
        QByteArray seen;
        if (point.value >= 0) {
            ASSERT_TRUE(read_until(p, "\n" + QByteArray::number(point.value) + "\n", &seen, scaled_ms(10000)))
                << seen.constData();
        } else {
            // Held where the row says, until the kill.
            ASSERT_TRUE(read_until(p, QByteArray("paused at ") + point.phase + "\n", &seen, scaled_ms(10000)))
                << seen.constData();
        }
        if (point.started) {
            for (int i = 0; i < scaled_ms(5000) / 10 && started_lines().isEmpty(); ++i)
                QThread::msleep(10);
            ASSERT_EQ(started_lines().size(), 1) << "the new program was not started";
            started << started_lines()[0].section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        if (point.started && point.killed) {
            EXPECT_EQ(p.state(), QProcess::Running) << "the watch is over before the kill";
            // The new program asks for a recovery as it starts: the updater
            // that watches it has the update in hand, and nothing changes.
            QElapsedTimer asked;
            asked.start();
            int code = -1;
            run_updater({QStringLiteral("--recover"), QLatin1String(kLaunchToken)}, &code);
            EXPECT_EQ(code, 0);
            EXPECT_LT(asked.elapsed(), scaled_ms(4000)) << "it waited for the updater's lock";
            EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
            EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/backup_")));
        }
        if (point.killed) {
            ::kill(pid_t(p.processId()), SIGKILL);
            ASSERT_TRUE(p.waitForFinished(scaled_ms(5000)));
            if (point.value >= 0) {
                ASSERT_TRUE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
            }
        } else {
            ASSERT_TRUE(p.waitForFinished(scaled_ms(30000)));
            EXPECT_EQ(p.exitCode(), 0);
        }
        if (point.value == 45) {
            EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");  // a real mix before recovery
        }
        if (point.left) {
            EXPECT_TRUE(QFileInfo::exists(install + QLatin1Char('/') + QLatin1String(point.left))) << point.left;
            // Nothing of the installation has changed yet.
            EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
            EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/backup_")));
        }

        // Recovery through the updater, the application's start or the next
        // update. (Each notes what it did in the program's log.)
        QStringList app_files{QStringLiteral("logs")};
        if (point.is_new)
            app_files << QStringLiteral("started.log");  // the new program's own note
        if (point.by == ByStart) {
            run_program();
            app_files << QStringLiteral("settings.json");
        } else if (point.by == ByNextUpdate) {
            int code = -1;
            run_updater(update_args(), &code);
            EXPECT_EQ(code, 0);
            for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().isEmpty(); ++i)
                QThread::msleep(10);
            for (const QString& line : started_lines())
                started << line.section(QLatin1Char(' '), 0, 0).toLongLong();
        } else {
            int code = -1;
            run_updater({QStringLiteral("--recover"), QLatin1String(kLaunchToken)}, &code);
            EXPECT_EQ(code, 0);
        }
        // Recovery leaves nothing of the apply: no journal, staging, backup
        // or lock.
        for (const char* leftover : {"update_journal.json", "update_journal.json.update-tmp", "temp_update", "backup_",
                                     "updater.lock"})
            EXPECT_FALSE(QFileInfo::exists(install + QLatin1Char('/') + QLatin1String(leftover))) << leftover;
        const auto now = snapshot(install, app_files);
        if (!point.is_new) {
            EXPECT_EQ(now, old_tree);
        } else {
            auto expected = old_tree;
            expected.remove(QStringLiteral("remove_me.txt"));
            for (auto it = expected.begin(); it != expected.end(); ++it) {
                if (it.key() == QLatin1String("a.txt"))
                    it.value() = "file 100644 new a";
                if (it.key() == QLatin1String("lib/libx.so.1"))
                    it.value() = "file 100644 new library";
                if (it.key() == QLatin1String("data/db.sqlite"))
                    it.value() = "file 100644 migrated";
            }
            expected.insert(QStringLiteral("bin"), "dir 40755");
            expected.insert(QStringLiteral("bin/tool.dll"), "file 100644 tool");
            EXPECT_EQ(now.keys(), expected.keys());
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                EXPECT_EQ(now.value(it.key()), it.value()) << it.key().toStdString();
        }
    }
}

TEST_F(UpdaterProgram, AFailedUpdateSaysSoEndsNonZeroAndLogsWhy)
{
    enum Outcome {
        Untouched,  // refused while the program ran on: nothing ended, nothing written
        Restored,   // applied, the new program or updater could not run: the old installation is back and runs
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Outcome outcome;
        const char* reason;  // in the window's text and the program's log
        // How long the new program gets to say its window is up, and the new
        // updater to answer (0: the fixture's generous default).
        int bound_ms = 0;
        // Started with SIGCHLD ignored, a disposition that an exec keeps.
        bool sigchld_ignored = false;
    };
    const QString package = install + QStringLiteral("/update_zip_folder/u.zip");
    const QByteArray stand_in = read_file(QStringLiteral(ORIVENTA_APP_STAND_IN));
    const auto damaged = [&] {
        // The member's stored bytes changed after packing: only reading its
        // data finds it.
        make_zip(package, {{"a.txt", QByteArray(4000, 'n'), Member::File, 0, true}, {"deleted_files.txt", ""}});
        QByteArray bytes = read_file(package);
        bytes[bytes.indexOf(QByteArray(64, 'n')) + 10] = 'X';
        write_file(package, bytes);
    };
    // A package whose new program (or new updater) is `bytes`, executable.
    const auto new_file = [&](const char* name, const QByteArray& bytes) {
        return [&package, name, bytes] {
            make_zip(package, {{"a.txt", "new a"}, {name, bytes, Member::File, 0, false, false, 0755},
                               {"deleted_files.txt", ""}});
        };
    };
    const auto new_program = [&](const QByteArray& bytes) { return new_file("Oriventa", bytes); };
    const auto new_updater = [&](const QByteArray& bytes) { return new_file("updater", bytes); };
    const Case cases[] = {
        // A pipe would block the reader for ever.
        {"package_is_a_pipe",
         [&] {
             QFile::remove(package);
             ASSERT_EQ(::mkfifo(QFile::encodeName(package).constData(), 0644), 0);
         },
         Untouched, "not a regular file"},
        {"package_is_a_link_to_a_pipe",
         [&] {
             QFile::remove(package);
             const QByteArray fifo = QFile::encodeName(install + QStringLiteral("/update_zip_folder/pipe"));
             ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
             ASSERT_EQ(::symlink(fifo.constData(), QFile::encodeName(package).constData()), 0);
         },
         Untouched, "not a regular file"},
        {"package_missing", [&] { QFile::remove(package); }, Untouched, "No such file"},
        {"member_leads_out", [&] { make_zip(package, {{"../evil.txt", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "leads out"},
        {"member_data_damaged", damaged, Untouched, "a.txt"},
        // What the file system cannot hold, or where a file stands in the
        // way, is found while the program still runs.
        {"member_name_over_255_bytes",
         [&] { make_zip(package, {{QByteArray(300, 'n') + ".dll", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "name too long"},
        {"member_path_of_5000_characters",
         [&] {
             QByteArray path;
             for (int i = 0; i < 50; ++i)
                 path += QByteArray(99, 'd') + '/';
             make_zip(package, {{path + "x.txt", "x"}, {"deleted_files.txt", ""}});
         },
         Untouched, "path too long"},
        {"member_folder_is_a_file",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"a.txt/b.txt", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "'a.txt'"},
        {"member_folder_where_the_program_stands",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"Oriventa/plugin.so", "x"}, {"deleted_files.txt", ""}}); },
         Untouched, "'Oriventa'"},
        // Applied, then the new program cannot run.
        {"program_deleted",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"deleted_files.txt", "Oriventa\n"}}); }, Restored,
         "No such file"},
        {"program_not_a_program", new_program("these bytes are no program"), Restored, "Exec format error"},
        {"program_interpreter_missing", new_program("#!/nonexistent/sh\n"), Restored, "No such file"},
        {"program_dies_at_once", new_program("#!/bin/sh\nexit 127\n"), Restored, "status 127"},
        // Whatever it says as it goes, a program that ends at once has not started.
        {"program_exits_with_1_at_once", new_program("#!/bin/sh\nexit 1\n"), Restored, "status 1:"},
        {"program_exits_with_0_at_once", new_program("#!/bin/sh\nexit 0\n"), Restored, "status 0:"},
        // Its end is seen all the same by an updater whose starter ignored SIGCHLD.
        {"program_exits_with_0_at_once_sigchld_ignored", new_program("#!/bin/sh\nexit 0\n"), Restored, "status 0:", 0,
         true},
        // Programs that know the ready channel (they name its variable) and
        // never use it: one hangs before its window, one ends after 3 s.
        {"program_never_opens_its_window",
         new_program("#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\necho $$ >> \"$TEST_PIDS\"\nexec sleep 60\n"),
         Restored,
         "did not open its window within", 2000},
        {"program_ends_3_s_after_its_start",
         new_program("#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\nsleep 3\n"), Restored,
         "ended before its window opened, with status 0:"},
        // The next update needs an updater that runs.
        {"updater_not_a_program", new_updater("these bytes are no updater"), Restored,
         "new updater cannot run: [Errno 8] Exec format error"},
        {"updater_cannot_load", new_updater("#!/bin/sh\nexit 127\n"), Restored, "status 127 (it cannot run)"},
        {"updater_never_answers", new_updater("#!/bin/sh\necho $$ >> \"$TEST_PIDS\"\nexec sleep 60\n"), Restored,
         "did not answer --version",
         2000},
        {"updater_answers_something_else", new_updater("#!/bin/sh\necho hello\n"), Restored, "answered --version with"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        c.prepare();
        QProcess app;
        const qint64 pid = start_app(&app);
        // (The package folder is left out: a pipe there would block the reader.)
        const QStringList not_compared{QStringLiteral("started.log"), QStringLiteral("logs"), QStringLiteral("update_zip_folder")};
        const auto before = snapshot(install, not_compared);

        QProcess p;
        // Where a program that hangs notes its process id.
        const QString pids = elsewhere + QStringLiteral("/pids");
        QProcessEnvironment noted;
        noted.insert(QStringLiteral("TEST_PIDS"), pids);
        ignore_sigchld = c.sigchld_ignored;
        start_updater(&p, update_args(pid), 0, 300, c.bound_ms ? scaled_ms(c.bound_ms) : scaled_ms(30000), noted);
        ignore_sigchld = false;
        ASSERT_TRUE(p.waitForFinished(scaled_ms(30000))) << "the updater hangs";
        // A new program or updater that hung was ended with it.
        for (const QString& hung : whole_lines(pids))
            EXPECT_FALSE(alive(hung.toLongLong())) << hung.toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        EXPECT_TRUE(out.contains(QStringLiteral("更新失败：")) && out.contains(QLatin1String(c.reason))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("更新完成")));
        // The window's text says the old version is there, in a few lines:
        // a long name from the package is cut.
        const QString shown = out.mid(out.indexOf(QStringLiteral("更新失败：")));
        EXPECT_TRUE(shown.contains(QStringLiteral("已恢复更新前的版本"))) << shown.toStdString();
        EXPECT_LT(shown.size(), 400) << shown.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("Permission denied"))) << out.toStdString();
        EXPECT_EQ(alive(pid), c.outcome == Untouched);
        const QStringList errors = log_lines().filter(QStringLiteral(" | ERROR | updater: "));
        ASSERT_EQ(errors.size(), 1) << log_lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors[0].contains(QLatin1String(c.reason))) << errors[0].toStdString();
        // The installation is the old one, byte for byte, with nothing of the
        // apply left; after a failed start the old program runs again.
        EXPECT_EQ(snapshot(install, not_compared), before);
        EXPECT_EQ(read_file(install + QStringLiteral("/Oriventa")), stand_in);
        if (c.outcome == Restored) {
            EXPECT_EQ(log_lines().filter(QStringLiteral("previous installation is back")).size(), 1);
            for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
                QThread::msleep(10);
            ASSERT_EQ(started_lines().size(), 2) << "the old program was not started again";
            started << started_lines()[1].section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        // The lock is free again: the next updater gets to work.
        EXPECT_TRUE(QLockFile(install + QStringLiteral("/updater.lock")).tryLock(0));
        app.kill();
        app.waitForFinished(scaled_ms(5000));
    }
}

TEST_F(UpdaterProgram, ARefusedPackageStartsTheProgramAgainOnceItHasEndedByItself)
{
    // The program ends by itself once the updater runs; a package refused
    // before anything was changed leaves the old version, which then runs.
    make_zip(install + QStringLiteral("/update_zip_folder/u.zip"), {{"a.txt/b.txt", "x"}, {"deleted_files.txt", ""}});
    QProcess app;
    start_app(&app, {}, 1000);
    ASSERT_EQ(started_lines().size(), 1);
    const QStringList not_compared{QStringLiteral("started.log"), QStringLiteral("logs")};
    const auto before = snapshot(install, not_compared);

    QProcess p;
    start_updater(&p, update_args(app.processId()), 0, 20000);
    ASSERT_TRUE(p.waitForFinished(scaled_ms(30000)));
    EXPECT_EQ(p.exitCode(), 1);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("已恢复更新前的版本"))) << out.toStdString();
    ASSERT_TRUE(app.waitForFinished(scaled_ms(5000)));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "it was ended, not left to end";
    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    const QStringList lines = started_lines();
    ASSERT_EQ(lines.size(), 2) << "the old program was not started again";
    started << lines[1].section(QLatin1Char(' '), 0, 0).toLongLong();
    EXPECT_EQ(lines[1].section(QLatin1Char(' '), 1), install);
    EXPECT_EQ(snapshot(install, not_compared), before);
}

TEST_F(UpdaterProgram, PermissionBitsOfThePackageCannotStopTheNextStart)
{
    // The program and the updater itself, packed without execute bits.
    make_zip(install + QStringLiteral("/update_zip_folder/u.zip"),
             {{"Oriventa", read_file(QStringLiteral(ORIVENTA_APP_STAND_IN)), Member::File, 0, false, false, 0644},
              {"updater", read_file(QStringLiteral(ORIVENTA_UPDATER_BIN)), Member::File, 0, false, false, 0600},
              {"deleted_files.txt", ""}});
    QProcess app;
    const qint64 pid = start_app(&app);
    int code = -1;
    run_updater(update_args(pid), &code);
    EXPECT_EQ(code, 0);
    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    ASSERT_EQ(started_lines().size(), 2) << "the program was not started again";
    started << started_lines()[1].section(QLatin1Char(' '), 0, 0).toLongLong();
    // Each keeps the mode of the file it replaced: group and others can run
    // them as before.
    for (const char* name : {"Oriventa", "updater"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(install + QLatin1Char('/') + QLatin1String(name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
    EXPECT_TRUE(log_lines().filter(QStringLiteral(" | INFO | updater: update applied")).size() == 1);
}

TEST_F(UpdaterProgram, AProgramWhoseOwnFileTheRecoveryPutsBackStartsAgainAsTheOldOne)
{
    // The old program and the new one are both the real program, the new
    // one with a few bytes more (still a program; stored, not compressed, to
    // pack it quickly): the updater is killed once
    // the new installation is in place, before the new program has started.
    // The new program is started as a user starts it, and by a starter that
    // left SIGCHLD ignored (the updater's end must be read all the same).
    for (const bool sigchld_ignored : {false, true}) {
        SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "as a user starts it");
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        const QByteArray old_program = read_file(QStringLiteral(ORIVENTA_PROGRAM));
        install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
        make_zip(install + QStringLiteral("/update_zip_folder/u.zip"),
                 {{"a.txt", "new a"}, {"Oriventa", old_program + "\nthe new version", Member::File, 0, true, false, 0755},
                  {"deleted_files.txt", ""}});
        QProcess p;
        start_updater(&p, update_args(), 15);
        QByteArray seen;
        ASSERT_TRUE(read_until(p, "\n85\n", &seen, scaled_ms(10000))) << seen.constData();
        ::kill(pid_t(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(scaled_ms(5000)));
        ASSERT_EQ(read_file(install + QStringLiteral("/Oriventa")), old_program + "\nthe new version");

        // The new program starts, its recovery puts the old one back in its
        // place, and it starts again as the old one: it never runs on with the
        // old version's files.
        ignore_sigchld = sigchld_ignored;
        run_program();
        ignore_sigchld = false;
        EXPECT_EQ(read_file(install + QStringLiteral("/Oriventa")), old_program);
        EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "old a");
        EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
        const QStringList log = log_lines();
        EXPECT_EQ(log.filter(QStringLiteral("the program file was replaced; the program starts again from it")).size(), 1)
            << log.join(QLatin1Char('\n')).toStdString();
        // Started twice (the new file, then the old one), the window once.
        EXPECT_EQ(log.filter(QStringLiteral("an update was cut short")).size(), 1);
        EXPECT_EQ(log.filter(QStringLiteral("ERROR | recover_interrupted_update")).size(), 0)
            << log.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(UpdaterProgram, ACutShortUpdateWhoseNewUpdaterCannotRunIsUndoneByTheOneInTheBackup)
{
    // The package brings a new updater that cannot run; the updater at work
    // is killed before it could undo the update (while it waits for the new
    // one's answer, or once the new installation is in place). The start
    // that follows must not wait on the new updater: the one in the backup,
    // which applied the update, brings the old installation back.
    struct Case {
        const char* name;
        QByteArray updater;  // the new updater's bytes
        bool kill_in_check;  // killed while the new updater is asked (else at 85)
        // The backup folder is moved elsewhere and a link left in its place:
        // nothing there is run, the installation stays as it is and is told.
        bool backup_a_link = false;
    };
    const QString pids = elsewhere + QStringLiteral("/pids");
    const Case cases[] = {
        {"hangs when asked for its version", "#!/bin/sh\necho $$ >> \"" + QFile::encodeName(pids) + "\"\nexec sleep 60\n",
         true},
        {"no program", "these bytes are no updater", false},
        {"killed by a signal as it starts", "#!/bin/sh\nkill -KILL $$\n", false},
        {"no program, the backup folder a link", "these bytes are no updater", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
        make_zip(install + QStringLiteral("/update_zip_folder/u.zip"),
                 {{"a.txt", "new a"}, {"updater", c.updater, Member::File, 0, false, false, 0755}, {"deleted_files.txt", ""}});
        const auto old_tree = snapshot(install);

        QProcess p;
        start_updater(&p, update_args(), 15, 300, scaled_ms(60000));
        if (c.kill_in_check) {
            for (int i = 0; i < scaled_ms(20000) / 10 && whole_lines(pids).isEmpty(); ++i)
                QThread::msleep(10);
            ASSERT_EQ(whole_lines(pids).size(), 1) << "the new updater was not asked";
        } else {
            QByteArray seen;
            ASSERT_TRUE(read_until(p, "\n85\n", &seen, scaled_ms(10000))) << seen.constData();
        }
        ::kill(pid_t(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(scaled_ms(5000)));
        ASSERT_TRUE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
        ASSERT_EQ(read_file(install + QStringLiteral("/updater")), c.updater);
        const QString moved = elsewhere + QStringLiteral("/backup_");
        if (c.backup_a_link) {
            ASSERT_TRUE(QDir().rename(install + QStringLiteral("/backup_"), moved));
            ASSERT_EQ(::symlink(QFile::encodeName(moved).constData(), QFile::encodeName(install + QStringLiteral("/backup_")).constData()), 0);
        }
        // (Its log is a hard link to the installation's, which the start writes.)
        const auto moved_before = snapshot(moved, {QStringLiteral("logs")});

        QElapsedTimer clock;
        clock.start();
        run_program();
        EXPECT_LT(clock.elapsed(), scaled_ms(40000)) << "the start waited on the new updater";
        if (c.backup_a_link) {
            EXPECT_EQ(snapshot(moved, {QStringLiteral("logs")}), moved_before);
            EXPECT_EQ(read_file(install + QStringLiteral("/updater")), c.updater);
            EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
            const QString log = QString::fromUtf8(read_file(install + QStringLiteral("/logs/mylog.log")));
            EXPECT_EQ(log.count(QStringLiteral("update recovery: the user is told: ")), 1) << log.toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("the backup holds none"))) << log.toStdString();
            continue;
        }
        for (const char* leftover : {"update_journal.json", "backup_", "temp_update", "updater.lock"})
            EXPECT_FALSE(QFileInfo::exists(install + QLatin1Char('/') + QLatin1String(leftover))) << leftover;
        EXPECT_EQ(snapshot(install, {QStringLiteral("logs"), QStringLiteral("settings.json")}), old_tree);
        const QStringList log = log_lines();
        EXPECT_EQ(log.filter(QStringLiteral("the one in the backup repairs the installation")).size(), 1)
            << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.filter(QStringLiteral(" | INFO | updater: an update that was cut short is whole again")).size(), 1)
            << log.join(QLatin1Char('\n')).toStdString();
        // No new updater that hung outlived its check.
        for (const QString& hung : whole_lines(pids)) {
            for (int i = 0; i < scaled_ms(5000) / 10 && alive(hung.toLongLong()); ++i)
                QThread::msleep(10);
            EXPECT_FALSE(alive(hung.toLongLong())) << hung.toStdString();
        }
    }
}

TEST_F(UpdaterProgram, AnUnreadableJournalIsToldOnceWithItsBackupKept)
{
    // A journal torn by a crash: the updater cannot tell what the
    // installation is, and leaves it and the backup as they are.
    install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
    write_file(install + QStringLiteral("/backup_/a.txt"), "old a");
    write_file(install + QStringLiteral("/backup_/lib/libx.so.1"), "library");
    const QString journal = install + QStringLiteral("/update_journal.json");
    const QString backup = install + QStringLiteral("/backup_");
    write_file(journal, R"({"phase": "app)");
    const auto backup_before = snapshot(backup);
    const auto told = [this] {
        return QString::fromUtf8(read_file(install + QStringLiteral("/logs/mylog.log")))
            .count(QStringLiteral("update recovery: the user is told: "));
    };
    struct Start {
        const char* name;
        const char* journal;  // written before the start ("": as it is)
        int told;             // times the user has been told after it
        bool folder_note = false;  // the note's place is taken by a folder first
    };
    const Start starts[] = {
        {"first start", "", 1},
        {"next start, the same journal", "", 1},
        {"another torn journal", R"({"phase": "comm)", 2},
        // The note gone, a folder (with a file of its own) in its place: told
        // once more, then remembered elsewhere, the folder left as it is.
        {"the note replaced by a folder", "", 3, true},
        {"next start, the folder still there", "", 3},
        {"and the next", "", 3},
    };
    const QString note_folder = journal + QStringLiteral(".told");
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        if (*start.journal)
            write_file(journal, start.journal);
        if (start.folder_note) {
            ASSERT_TRUE(QFile::remove(note_folder));
            write_file(note_folder + QStringLiteral("/kept.txt"), "not the program's");
        }
        run_program();
        EXPECT_EQ(told(), start.told);
        EXPECT_TRUE(QFileInfo::exists(journal));
        EXPECT_EQ(snapshot(backup), backup_before);
        if (start.told == 3) {
            EXPECT_EQ(read_file(note_folder + QStringLiteral("/kept.txt")), "not the program's");
        }
    }
    // What the user read: that the update could not be checked, where the
    // journal and the backup are, and the updater's reason.
    const QString log = QString::fromUtf8(read_file(install + QStringLiteral("/logs/mylog.log")));
    const QString text = log.mid(log.indexOf(QStringLiteral("update recovery: the user is told: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("上次中断的更新无法检查"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("更新前的版本备份在：") + backup)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("update journal is unreadable"))) << text.toStdString();
}

TEST_F(UpdaterProgram, WhatStandsInTheJournalsOrTheLocksPlaceIsToldWithoutWaiting)
{
    struct Case {
        const char* name;
        std::function<void(const QString& journal)> make;
        bool backup;        // a backup folder lies beside it
        const char* reason; // the updater's words, at once
    };
    const QString lock = install + QStringLiteral("/updater.lock");
    const Case cases[] = {
        {"journal a pipe", [](const QString& j) { ASSERT_EQ(::mkfifo(QFile::encodeName(j).constData(), 0644), 0); }, true,
         "update journal is unreadable: not a regular file but a pipe (FIFO)"},
        {"journal a folder", [](const QString& j) { ASSERT_TRUE(QDir().mkpath(j)); }, false,
         "update journal is unreadable: not a regular file but a folder"},
        {"journal a link to a pipe",
         [this](const QString& j) {
             const QByteArray fifo = QFile::encodeName(elsewhere + QStringLiteral("/pipe"));
             ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
             ASSERT_EQ(::symlink(fifo.constData(), QFile::encodeName(j).constData()), 0);
         },
         true, "update journal is unreadable: not a regular file but a symbolic link"},
        // Its open says "No such device or address": what stands there is told.
        {"journal a socket",
         [](const QString& j) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(s, 0);
             sockaddr_un at {};
             at.sun_family = AF_UNIX;
             const QByteArray name = QFile::encodeName(j);
             ASSERT_LT(size_t(name.size()), sizeof at.sun_path);
             std::memcpy(at.sun_path, name.constData(), size_t(name.size()));
             EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
             ::close(s);
         },
         true, "update journal is unreadable: not a regular file but a socket"},
        // A good journal elsewhere is not followed to.
        {"journal a link to a regular file",
         [this](const QString& j) {
             const QString real = elsewhere + QStringLiteral("/update_journal.json");
             write_file(real, R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");
             ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(j).constData()), 0);
         },
         true, "update journal is unreadable: not a regular file but a symbolic link"},
        // Without a journal the installation was never touched: nothing to
        // tell the user, only the log says why.
        {"lock a pipe", [&lock](const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0644), 0); },
         false, "the updater's lock is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
        const QString journal = install + QStringLiteral("/update_journal.json");
        const QString backup = install + QStringLiteral("/backup_");
        c.make(journal);
        if (c.backup)
            write_file(backup + QStringLiteral("/a.txt"), "old a");
        const bool is_journal = QString::fromLatin1(c.name).startsWith(QLatin1String("journal"));

        QElapsedTimer clock;
        clock.start();
        int code = -1;
        const QByteArray out = run_updater({QStringLiteral("--recover"), QLatin1String(kLaunchToken)}, &code);
        EXPECT_EQ(code, 1);
        EXPECT_LT(clock.elapsed(), scaled_ms(5000)) << "the recovery waited";
        EXPECT_TRUE(out.contains(c.reason)) << out.constData();
        EXPECT_FALSE(out.contains("[Errno 2]")) << out.constData();

        // The program starts with its window; it leaves no updater behind.
        run_program();
        EXPECT_TRUE(running(QStringLiteral("updater")).isEmpty());
        const QString log = QString::fromUtf8(read_file(install + QStringLiteral("/logs/mylog.log")));
        const qsizetype at = log.indexOf(QStringLiteral("update recovery: the user is told: "));
        if (!is_journal) {
            EXPECT_EQ(at, -1) << log.toStdString();
            EXPECT_TRUE(log.contains(QLatin1String(c.reason))) << log.toStdString();
            continue;
        }
        ASSERT_GE(at, 0) << log.toStdString();
        const QString text = log.mid(at);
        EXPECT_TRUE(text.contains(QLatin1String(c.reason))) << text.toStdString();
        if (c.backup) {
            EXPECT_TRUE(text.contains(QStringLiteral("更新前的版本备份在：") + backup)) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("请用备份中的文件恢复程序文件夹"))) << text.toStdString();
        } else {
            // Nothing to restore from: the way out is another.
            EXPECT_TRUE(text.contains(QStringLiteral("没有找到更新前的版本备份"))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("备份中的文件"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("请重新安装本程序"))) << text.toStdString();
        }
    }
}

TEST_F(UpdaterProgram, AStartEndedWhileTheUpdaterRepairsLeavesNoUpdaterBehind)
{
    // An updater whose repair takes long (it notes its process id and waits):
    // the start that waits for it is ended by a user's signal or killed.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        install_copy(QStringLiteral(ORIVENTA_PROGRAM), install + QStringLiteral("/Oriventa"));
        const QString pids = elsewhere + QStringLiteral("/pids");
        write_file(install + QStringLiteral("/updater"),
                   "#!/bin/sh\necho $$ >> \"" + QFile::encodeName(pids) + "\"\nexec sleep 60\n");
        ASSERT_TRUE(QFile::setPermissions(install + QStringLiteral("/updater"),
                                          QFile::permissions(install + QStringLiteral("/Oriventa"))));
        write_file(install + QStringLiteral("/update_journal.json"),
                   R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");

        QProcess app;
        start_program(&app);
        for (int i = 0; i < scaled_ms(30000) / 10 && whole_lines(pids).isEmpty(); ++i)
            QThread::msleep(10);
        ASSERT_EQ(whole_lines(pids).size(), 1) << "the start did not ask the updater";
        const qint64 repairing = whole_lines(pids)[0].toLongLong();
        ASSERT_TRUE(alive(repairing));

        ::kill(pid_t(app.processId()), sig);
        ASSERT_TRUE(app.waitForFinished(scaled_ms(10000))) << "the start waits on";
        if (sig == SIGTERM) {
            EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(app.exitCode(), 0);
        }
        for (int i = 0; i < scaled_ms(5000) / 10 && alive(repairing); ++i)
            QThread::msleep(10);
        EXPECT_FALSE(alive(repairing)) << "the updater outlived the start";
        if (alive(repairing))
            ::kill(pid_t(repairing), SIGKILL);
        // The repair is taken up again by the next start.
        EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
    }
}

TEST_F(UpdaterProgram, TheNewProgramIsKeptOnceItSaysItsWindowIsUp)
{
    struct Case {
        const char* name;
        QByteArray program;      // the package's new program
        int mark_ms;             // the stand-in's mark comes this late
        bool own_env;            // the real program: it runs with its own home, no display
        bool sigchld_ignored = false;  // by whoever started the updater
        QByteArray updater = {};       // the package's new updater ("": none)
    };
    const QByteArray real = read_file(QStringLiteral(ORIVENTA_PROGRAM)) + "\nthe new version";
    const QString pids = elsewhere + QStringLiteral("/pids");
    const Case cases[] = {
        // The program itself says so once its start page is drawn.
        {"the real program", real, 0, true},
        // Later than a program that cannot say it is watched.
        {"a late mark", read_file(QStringLiteral(ORIVENTA_APP_STAND_IN)), 2500, false},
        // A version from before the ready mark (an update back to it) cannot
        // say it: it is watched as before, and kept when it still runs.
        {"a program from before the mark",
         "#!/bin/sh\necho $$ >> \"" + QFile::encodeName(pids) + "\"\nexec sleep 60\n", 0, false},
        // The package holds no new updater: the one at work is not tried
        // (it could not be waited for here), its mark keeps the program.
        {"an updater that cannot wait for its children", read_file(QStringLiteral(ORIVENTA_APP_STAND_IN)), 0, false,
         true},
        // A new updater is tried, and its answer seen, whatever disposition
        // of SIGCHLD the updater inherited.
        {"a new updater, SIGCHLD ignored by the updater's starter", read_file(QStringLiteral(ORIVENTA_APP_STAND_IN)), 0,
         false, true, read_file(QStringLiteral(ORIVENTA_UPDATER_BIN)) + "\nthe new version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install).removeRecursively();
        QDir(elsewhere).removeRecursively();
        SetUp();
        std::list<Member> members{{"a.txt", "new a"},
                                  {"Oriventa", c.program, Member::File, 0, true, false, 0755},
                                  {"deleted_files.txt", ""}};
        if (!c.updater.isEmpty())
            members.push_back({"updater", c.updater, Member::File, 0, true, false, 0755});
        make_zip(install + QStringLiteral("/update_zip_folder/u.zip"), members);
        QProcessEnvironment env = c.own_env ? program_env() : QProcessEnvironment();
        env.insert(QStringLiteral("ORIVENTA_STAND_IN_READY_MS"), QString::number(scaled_ms(c.mark_ms)));
        QElapsedTimer clock;
        clock.start();
        QProcess p;
        ignore_sigchld = c.sigchld_ignored;
        start_updater(&p, update_args(), 0, 300, scaled_ms(60000), env);
        ignore_sigchld = false;
        ASSERT_TRUE(p.waitForFinished(scaled_ms(90000)));
        const qint64 took = clock.elapsed();
        const QByteArray out = p.readAllStandardOutput();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << out.constData();
        QList<qint64> now = running(QStringLiteral("Oriventa"));
        for (const QString& line : whole_lines(pids) + started_lines())
            now << line.section(QLatin1Char(' '), 0, 0).toLongLong();
        started << now;
        EXPECT_FALSE(now.isEmpty()) << "the new program does not run";
        if (c.own_env) {
            EXPECT_TRUE(out.contains("main window ready")) << out.constData();
        }
        if (c.mark_ms > 0) {
            EXPECT_GE(took, scaled_ms(c.mark_ms)) << "kept before its mark";
        }
        EXPECT_EQ(read_file(install + QStringLiteral("/Oriventa")), c.program);
        if (!c.updater.isEmpty()) {
            EXPECT_EQ(read_file(install + QStringLiteral("/updater")), c.updater);
        }
        EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
        EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/backup_")));
        EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
        // The real program ends as a user ends it.
        for (const qint64 pid : running(QStringLiteral("Oriventa")))
            ::kill(pid_t(pid), SIGTERM);
        for (int i = 0; i < scaled_ms(30000) / 10 && !running(QStringLiteral("Oriventa")).isEmpty(); ++i)
            QThread::msleep(10);
    }
}

TEST_F(UpdaterProgram, AnEarlierUpdateIsRepairedOnlyOnceTheProgramHasEnded)
{
    // An apply that was cut short: its backup holds the old installation
    // (hard links, as the updater makes it, so the files the program and the
    // updater append to are the same in both), the installation is half new.
    for (const char* appended : {"started.log", "watch.log", "logs/mylog.log"})
        write_file(install + QLatin1Char('/') + QLatin1String(appended), "");
    QString error;
    ASSERT_TRUE(updater::copy_tree(install, install + QStringLiteral("/backup_"),
                                   {QStringLiteral("data"), QStringLiteral("backup_")}, &error, true))
        << error.toStdString();
    QFile::remove(install + QStringLiteral("/a.txt"));
    write_file(install + QStringLiteral("/a.txt"), "half new");
    write_file(install + QStringLiteral("/update_journal.json"),
               R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");
    QProcess app;
    const qint64 pid = start_app(&app, install + QStringLiteral("/a.txt"));
    for (int i = 0; i < scaled_ms(3000) / 10 && read_file(install + QStringLiteral("/watch.log")).isEmpty(); ++i)
        QThread::msleep(10);

    int code = -1;
    run_updater(update_args(pid), &code);
    EXPECT_EQ(code, 0);
    // The running program never saw the repair ("old a"), only the state it
    // started with; the update then went on as usual.
    EXPECT_EQ(read_file(install + QStringLiteral("/watch.log")), "half new\n");
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
    const QStringList info = log_lines().filter(QStringLiteral(" | INFO | updater: "));
    ASSERT_GE(info.size(), 2);
    EXPECT_TRUE(info[0].contains(QLatin1String("ended Oriventa"))) << info.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(info[1].contains(QLatin1String("cut short"))) << info.join(QLatin1Char('\n')).toStdString();
    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    if (started_lines().size() > 1)
        started << started_lines()[1].section(QLatin1Char(' '), 0, 0).toLongLong();
}

} // namespace
