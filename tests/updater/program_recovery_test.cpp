// The updater program and the program's start after an update was cut
// short: SIGKILL in the middle of an apply followed by recovery, journals
// that cannot be read or are no files at all, and repairs the start waits on.

#include "updater/file_ops.h"
#include "updater/recovery_report.h"
#include "updater_program.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace upd_test;

namespace {

// The box the user was told with, as the program's log keeps it: from its
// first line to the next line of the log.
QString told_box(const QString& log)
{
    const QString marker = QStringLiteral("update recovery: the user is told: ");
    const qsizetype at = log.indexOf(marker);
    if (at < 0)
        return {};
    const QString rest = log.mid(at + marker.size());
    const QRegularExpressionMatch next = QRegularExpression(QStringLiteral("\\n\\d{4}-\\d{2}-\\d{2} ")).match(rest);
    return next.hasMatch() ? rest.left(next.capturedStart()) : rest;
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
        start_afresh();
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
        start_afresh();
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
        start_afresh();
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
            // The box gives that reason in the person's words.
            const QString box = told_box(log);
            EXPECT_TRUE(box.contains(QStringLiteral("原因：更新程序无法运行，备份中也没有可用的更新程序。"))) << box.toStdString();
            EXPECT_EQ(english_words(box), "") << box.toStdString();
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
            for (int i = 0; i < scaled_ms(5000) / 10 && process_alive(hung.toLongLong()); ++i)
                QThread::msleep(10);
            EXPECT_FALSE(process_alive(hung.toLongLong())) << hung.toStdString();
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
    // journal and the backup are, and the updater's reason, all in the
    // person's words; the updater's English is in the log.
    const QString log = QString::fromUtf8(read_file(install + QStringLiteral("/logs/mylog.log")));
    const QString text = told_box(log);
    EXPECT_TRUE(text.contains(QStringLiteral("上次中断的更新无法检查"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("更新前的版本备份在：") + backup)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("原因：更新记录已损坏，无法读取：") + journal)) << text.toStdString();
    EXPECT_EQ(english_words(text), "") << text.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("recover_interrupted_update: update journal is unreadable: '%1'").arg(journal)))
        << log.toStdString();
}

TEST_F(UpdaterProgram, WhatStandsInTheJournalsOrTheLocksPlaceIsToldWithoutWaiting)
{
    struct Case {
        const char* name;
        std::function<void(const QString& journal)> make;
        bool backup;        // a backup folder lies beside it
        const char* reason; // the updater's words for the log, at once
        const char* shown = "";  // and the person's, in the box: why the journal cannot be read
    };
    const QString lock = install + QStringLiteral("/updater.lock");
    const Case cases[] = {
        {"journal a pipe", [](const QString& j) { ASSERT_EQ(::mkfifo(QFile::encodeName(j).constData(), 0644), 0); }, true,
         "update journal is unreadable: not a regular file but a pipe (FIFO)", "不是普通文件，而是一个命名管道"},
        {"journal a folder", [](const QString& j) { ASSERT_TRUE(QDir().mkpath(j)); }, false,
         "update journal is unreadable: not a regular file but a folder", "不是普通文件，而是一个文件夹"},
        {"journal a link to a pipe",
         [this](const QString& j) {
             const QByteArray fifo = QFile::encodeName(elsewhere + QStringLiteral("/pipe"));
             ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
             ASSERT_EQ(::symlink(fifo.constData(), QFile::encodeName(j).constData()), 0);
         },
         true, "update journal is unreadable: not a regular file but a symbolic link", "不是普通文件，而是一个符号链接"},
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
         true, "update journal is unreadable: not a regular file but a socket", "不是普通文件，而是一个套接字"},
        // A good journal elsewhere is not followed to.
        {"journal a link to a regular file",
         [this](const QString& j) {
             const QString real = elsewhere + QStringLiteral("/update_journal.json");
             write_file(real, R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");
             ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(j).constData()), 0);
         },
         true, "update journal is unreadable: not a regular file but a symbolic link", "不是普通文件，而是一个符号链接"},
        // Without a journal the installation was never touched: nothing to
        // tell the user, only the log says why.
        {"lock a pipe", [&lock](const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0644), 0); },
         false, "the updater's lock is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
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
        // The person's words come marked for the program's box.
        if (is_journal) {
            EXPECT_TRUE(out.contains(QByteArray(updater::kShownPrefix) + "更新记录无法读取：" + c.shown)) << out.constData();
        }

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
        // The updater's English reaches the log; the box gives the reason in
        // the person's words.
        EXPECT_TRUE(log.contains(QLatin1String(c.reason))) << log.toStdString();
        const QString text = told_box(log);
        EXPECT_TRUE(text.contains(QStringLiteral("原因：更新记录无法读取：") + QString::fromUtf8(c.shown) + QStringLiteral("：") + journal))
            << text.toStdString();
        EXPECT_EQ(english_words(text), "") << text.toStdString();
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
        start_afresh();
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
        ASSERT_TRUE(process_alive(repairing));

        ::kill(pid_t(app.processId()), sig);
        ASSERT_TRUE(app.waitForFinished(scaled_ms(10000))) << "the start waits on";
        if (sig == SIGTERM) {
            EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(app.exitCode(), 0);
        }
        for (int i = 0; i < scaled_ms(5000) / 10 && process_alive(repairing); ++i)
            QThread::msleep(10);
        EXPECT_FALSE(process_alive(repairing)) << "the updater outlived the start";
        if (process_alive(repairing))
            ::kill(pid_t(repairing), SIGKILL);
        // The repair is taken up again by the next start.
        EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/update_journal.json")));
    }
}

TEST_F(UpdaterProgram, AnEarlierUpdateIsRepairedOnlyOnceTheProgramHasEnded)
{
    // An apply that was cut short: its backup holds the old installation
    // (hard links, as the updater makes it, so the files the program and the
    // updater append to are the same in both), the installation is half new.
    for (const char* appended : {"started.log", "watch.log", "logs/mylog.log"})
        write_file(install + QLatin1Char('/') + QLatin1String(appended), "");
    updater::Failure error;
    ASSERT_TRUE(updater::copy_tree(install, install + QStringLiteral("/backup_"),
                                   {QStringLiteral("data"), QStringLiteral("backup_")}, &error, true))
        << error.logged.toStdString();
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
