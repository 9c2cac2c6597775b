// The updater program as the application starts it for an update: command
// lines it refuses, the program it ends and starts again, updates that fail
// and say why, and the new program it keeps once that says its window is up.

#include "updater_program.h"

#include <QElapsedTimer>
#include <QLockFile>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>

using namespace upd_test;

namespace {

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

    EXPECT_TRUE(process_alive(app.processId()));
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
    EXPECT_TRUE(process_alive(decoy.processId()));

    for (int i = 0; i < scaled_ms(3000) / 10 && started_lines().size() < 2; ++i)
        QThread::msleep(10);
    const QStringList lines = started_lines();
    ASSERT_EQ(lines.size(), 2);
    const qint64 again = lines[1].section(QLatin1Char(' '), 0, 0).toLongLong();
    started << again;
    EXPECT_EQ(lines[1].section(QLatin1Char(' '), 1), install);
    EXPECT_TRUE(process_alive(again));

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
        const char* reason;  // in the program's log
        const char* shown;   // in the window's text, which is the person's words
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
         Untouched, "not a regular file", "更新包不是普通文件，而是一个命名管道"},
        {"package_is_a_link_to_a_pipe",
         [&] {
             QFile::remove(package);
             const QByteArray fifo = QFile::encodeName(install + QStringLiteral("/update_zip_folder/pipe"));
             ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
             ASSERT_EQ(::symlink(fifo.constData(), QFile::encodeName(package).constData()), 0);
         },
         Untouched, "not a regular file", "更新包不是普通文件，而是一个命名管道"},
        {"package_missing", [&] { QFile::remove(package); }, Untouched, "No such file", "（文件或文件夹不存在）"},
        {"member_leads_out", [&] { make_zip(package, {{"../evil.txt", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "leads out", "更新包中的路径指向安装文件夹之外：../evil.txt"},
        {"member_data_damaged", damaged, Untouched, "a.txt", "更新包中的文件已损坏：a.txt"},
        // What the file system cannot hold, or where a file stands in the
        // way, is found while the program still runs.
        {"member_name_over_255_bytes",
         [&] { make_zip(package, {{QByteArray(300, 'n') + ".dll", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "name too long", "更新包中的文件名太长（304 字节，最多 244 字节）"},
        {"member_path_of_5000_characters",
         [&] {
             QByteArray path;
             for (int i = 0; i < 50; ++i)
                 path += QByteArray(99, 'd') + '/';
             make_zip(package, {{path + "x.txt", "x"}, {"deleted_files.txt", ""}});
         },
         Untouched, "path too long", "更新包中的路径太长"},
        {"member_folder_is_a_file",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"a.txt/b.txt", "x"}, {"deleted_files.txt", ""}}); }, Untouched,
         "'a.txt'", "更新包中同一个路径既是文件又是文件夹：a.txt"},
        {"member_folder_where_the_program_stands",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"Oriventa/plugin.so", "x"}, {"deleted_files.txt", ""}}); },
         Untouched, "'Oriventa'", "需要在 Oriventa 处有一个文件夹"},
        // Applied, then the new program cannot run.
        {"program_deleted",
         [&] { make_zip(package, {{"a.txt", "new a"}, {"deleted_files.txt", "Oriventa\n"}}); }, Restored,
         "No such file", "无法启动程序："},
        {"program_not_a_program", new_program("these bytes are no program"), Restored, "Exec format error",
         "/Oriventa（不是可以运行的程序）"},
        {"program_interpreter_missing", new_program("#!/nonexistent/sh\n"), Restored, "No such file",
         "/Oriventa（文件或文件夹不存在）"},
        {"program_dies_at_once", new_program("#!/bin/sh\nexit 127\n"), Restored, "status 127",
         "程序刚启动就退出了（退出状态 127，无法运行）"},
        // Whatever it says as it goes, a program that ends at once has not started.
        {"program_exits_with_1_at_once", new_program("#!/bin/sh\nexit 1\n"), Restored, "status 1:",
         "程序刚启动就退出了（退出状态 1）"},
        {"program_exits_with_0_at_once", new_program("#!/bin/sh\nexit 0\n"), Restored, "status 0:",
         "程序刚启动就退出了（退出状态 0）"},
        // Its end is seen all the same by an updater whose starter ignored SIGCHLD.
        {"program_exits_with_0_at_once_sigchld_ignored", new_program("#!/bin/sh\nexit 0\n"), Restored, "status 0:",
         "程序刚启动就退出了（退出状态 0）", 0, true},
        // Programs that know the ready channel (they name its variable) and
        // never use it: one hangs before its window, one ends after 3 s.
        {"program_never_opens_its_window",
         new_program("#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\necho $$ >> \"$TEST_PIDS\"\nexec sleep 60\n"),
         Restored,
         "did not open its window within", "秒内没有打开它的窗口", 2000},
        {"program_ends_3_s_after_its_start",
         new_program("#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\nsleep 3\n"), Restored,
         "ended before its window opened, with status 0:", "程序在它的窗口打开之前就退出了（退出状态 0）"},
        // The next update needs an updater that runs.
        {"updater_not_a_program", new_updater("these bytes are no updater"), Restored,
         "new updater cannot run: [Errno 8] Exec format error", "新版本的更新程序无法运行：不是可以运行的程序"},
        {"updater_cannot_load", new_updater("#!/bin/sh\nexit 127\n"), Restored, "status 127 (it cannot run)",
         "新版本的更新程序无法运行：它在回答版本查询之前就退出了（退出状态 127，无法运行）"},
        {"updater_never_answers", new_updater("#!/bin/sh\necho $$ >> \"$TEST_PIDS\"\nexec sleep 60\n"), Restored,
         "did not answer --version", "秒内没有回答版本查询", 2000},
        // What it answers is its own: the log keeps it, the person is not shown it.
        {"updater_answers_something_else", new_updater("#!/bin/sh\necho hello\n"), Restored, "answered --version with \"hello\"",
         "它对版本查询的回答不是更新程序的回答"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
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
            EXPECT_FALSE(process_alive(hung.toLongLong())) << hung.toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        EXPECT_TRUE(out.contains(QStringLiteral("更新失败：")) && out.contains(QString::fromUtf8(c.shown))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("更新完成")));
        // The window's text says the old version is there, in a few lines:
        // a long name from the package is cut. It is the person's words: the
        // system's and the programs' English is in the log only.
        const QString shown = out.mid(out.indexOf(QStringLiteral("更新失败：")));
        EXPECT_TRUE(shown.contains(QStringLiteral("已恢复更新前的版本"))) << shown.toStdString();
        EXPECT_EQ(english_words(shown, {QStringLiteral("Oriventa")}), "") << shown.toStdString();
        EXPECT_LT(shown.size(), 400) << shown.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("Permission denied"))) << out.toStdString();
        EXPECT_EQ(process_alive(pid), c.outcome == Untouched);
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

TEST_F(UpdaterProgram, AtItsOwnDefaultsANewProgramGetsTheMinuteTheReadmeNames)
{
    // Nothing set: every bound is the updater's own. A new program that knows
    // the ready channel and hangs before its window gets 60 s, is then ended,
    // and the old version comes back; the failure stays on screen until the
    // person closes the window.
    const QString pids = elsewhere + QStringLiteral("/pids");
    make_zip(install + QStringLiteral("/update_zip_folder/u.zip"),
             {{"a.txt", "new a"},
              {"Oriventa", "#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\necho $$ >> \"$TEST_PIDS\"\nexec sleep 600\n",
               Member::File, 0, false, false, 0755},
              {"deleted_files.txt", ""}});
    QProcessEnvironment noted;
    noted.insert(QStringLiteral("TEST_PIDS"), pids);
    QProcess p;
    at_own_defaults = true;
    start_updater(&p, update_args(), 0, 0, 0, noted);
    at_own_defaults = false;
    QElapsedTimer clock;
    // Its ten pauses of a tenth of a second for each band come first.
    for (int i = 0; i < scaled_ms(60000) / 10 && whole_lines(pids).isEmpty(); ++i)
        QThread::msleep(10);
    ASSERT_EQ(whole_lines(pids).size(), 1) << "the new program was not started";
    clock.start();
    const qint64 hung = whole_lines(pids)[0].toLongLong();
    started << hung;
    while (process_alive(hung) && clock.elapsed() < 60000 + scaled_ms(30000))
        QThread::msleep(10);
    const qint64 waited = clock.elapsed();
    EXPECT_FALSE(process_alive(hung)) << "the new program was never ended";
    EXPECT_GE(waited, 59000) << "ended before its minute";
    EXPECT_LT(waited, 60000 + scaled_ms(10000)) << "waited far beyond its minute";

    QByteArray out;
    // The window's text is written out once the work is done.
    ASSERT_TRUE(read_until(p, QStringLiteral("已恢复更新前的版本").toUtf8(), &out, scaled_ms(30000))) << out.constData();
    const QString shown = QString::fromUtf8(out.mid(out.indexOf(QStringLiteral("更新失败：").toUtf8())));
    EXPECT_TRUE(shown.contains(QStringLiteral("程序在 60 秒内没有打开它的窗口"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("已恢复更新前的版本"))) << shown.toStdString();
    EXPECT_EQ(log_lines().filter(QStringLiteral("did not open its window within 60 s")).size(), 1)
        << log_lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "old a");
    for (int i = 0; i < scaled_ms(5000) / 10 && started_lines().isEmpty(); ++i)
        QThread::msleep(10);
    ASSERT_EQ(started_lines().size(), 1) << "the old program was not started again";
    started << started_lines()[0].section(QLatin1Char(' '), 0, 0).toLongLong();
    // The reason stays on screen: the updater does not close its window by itself.
    EXPECT_FALSE(p.waitForFinished(scaled_ms(1500)));
    EXPECT_EQ(p.state(), QProcess::Running);
    p.kill();
    p.waitForFinished(scaled_ms(5000));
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
        start_afresh();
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

} // namespace
