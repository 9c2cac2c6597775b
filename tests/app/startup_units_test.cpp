// The start-up's pure parts: the display-scaling table, the single-instance
// lock, the program folder and the timed unit list.

#include "app/display_scaling.h"
#include "app/program_folder.h"
#include "app/program_units.h"
#include "app/qt_translation.h"
#include "app/single_instance.h"
#include "app/startup_note.h"

#include "env_var.h"
#include "time_scale.h"

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(DisplayScaling, TableWithInclusiveBounds)
{
    struct Row {
        int w, h;
        const char* dpi;
    };
    const Row rows[] = {
        {1920, 1080, "96"}, {1080, 1920, "96"}, {1366, 768, "96"},   {1920, 1200, "120"}, {2560, 1440, "120"},
        {2560, 1600, "150"}, {3440, 1440, "150"}, {3840, 2160, "150"}, {3840, 2400, "200"}, {5120, 2880, "200"},
        {1921, 1080, "120"}, {2561, 1000, "150"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(dpi_for_screen(r.w, r.h), QString::fromLatin1(r.dpi)) << r.w << "x" << r.h;
}

TEST(DisplayScaling, NoDisplayAndTheUsersOwnValueAreLeftAlone)
{
    {
        EnvVar no_display("DISPLAY", "");
        EnvVar unset_dpi("QT_FONT_DPI", "");
        qunsetenv("QT_FONT_DPI");
        EXPECT_FALSE(primary_screen_size());
        set_custom_dpi();
        EXPECT_FALSE(qEnvironmentVariableIsSet("QT_FONT_DPI"));
    }
    EnvVar unreachable("DISPLAY", ":4711");
    EnvVar users("QT_FONT_DPI", "144");
    set_custom_dpi();
    EXPECT_EQ(qgetenv("QT_FONT_DPI"), QByteArray("144"));
    EXPECT_FALSE(primary_screen_size()) << "an X server that is not there";
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstGoes)
{
    QTemporaryDir runtime;
    EnvVar dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto first = std::make_unique<SingleInstance>(QStringLiteral("OriventaTestLock"));
    EXPECT_EQ(first->last_error(), 0);
    EXPECT_TRUE(first->lock_path().startsWith(runtime.path()));
    {
        SingleInstance second(QStringLiteral("OriventaTestLock"));
        EXPECT_EQ(second.last_error(), SingleInstance::kAlreadyRunning);
        EXPECT_TRUE(second.already_running());
    }
    first.reset();
    SingleInstance third(QStringLiteral("OriventaTestLock"));
    EXPECT_EQ(third.last_error(), 0);
}

TEST(SingleInstance, AStaleLockOfADeadProcessIsTakenOver)
{
    QTemporaryDir runtime;
    EnvVar dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // QLockFile's own format: pid, application name, host name.
    QFile stale(runtime.filePath(QStringLiteral("OriventaStale.lock")));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999\n" + QCoreApplication::applicationName().toUtf8() + "\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();
    SingleInstance instance(QStringLiteral("OriventaStale"));
    EXPECT_EQ(instance.last_error(), 0);
}

// A start while another instance holds the lock: one that stands turns it
// away at once, even when it ends soon after; one that is ending (its window
// gone) is waited for, and the start runs once it has ended; one still
// ending when the wait runs out is told apart from one that stands.
TEST(SingleInstance, AStartWaitsOnlyForAnInstanceThatIsEnding)
{
    struct Row {
        const char* name;
        bool first_ending;
        int first_ends_after_ms; // -1: it goes on
        int wait_ms;
        int code;
        bool still_ending;
    };
    const Row rows[] = {
        {"standing", false, -1, 10000, SingleInstance::kAlreadyRunning, false},
        {"standing, gone soon after", false, 500, 10000, SingleInstance::kAlreadyRunning, false},
        {"ending, then gone", true, 500, 10000, 0, false},
        {"ending past the wait", true, -1, 500, SingleInstance::kAlreadyRunning, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir runtime;
        EnvVar dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        SingleInstance first(QStringLiteral("OriventaTestLock"));
        ASSERT_EQ(first.last_error(), 0);
        if (row.first_ending) {
            ASSERT_TRUE(first.mark_ending()) << first.problem().toStdString();
        }
        std::thread ender;
        if (row.first_ends_after_ms >= 0)
            ender = std::thread([&] {
                QThread::msleep(row.first_ends_after_ms);
                first.release();
            });
        QElapsedTimer clock;
        clock.start();
        SingleInstance second(QStringLiteral("OriventaTestLock"), scaled_ms(row.wait_ms));
        const qint64 took = clock.elapsed();
        if (ender.joinable())
            ender.join();
        EXPECT_EQ(second.last_error(), row.code);
        EXPECT_EQ(second.other_still_ending(), row.still_ending);
        EXPECT_EQ(second.waited_ms() > 0, row.first_ending) << second.waited_ms();
        if (!row.first_ending) {
            EXPECT_LT(took, 1000) << "a start was held by an instance that stands";
        } else if (row.code == 0) {
            EXPECT_GE(took, row.first_ends_after_ms - 50) << "the start ran before the ending instance was gone";
        } else {
            EXPECT_GE(took, scaled_ms(row.wait_ms));
        }
        // The start that runs is the instance from here on.
        if (row.code == 0) {
            SingleInstance third(QStringLiteral("OriventaTestLock"), scaled_ms(10000));
            EXPECT_TRUE(third.already_running());
            EXPECT_FALSE(third.other_still_ending());
        }
    }
}

// The moments of a start's look at another instance: one that ends between
// the start's look at its lock and its look at the ending lock leaves the
// start to run (forced by the seam at the ending lock); a start that finds
// the instance ending says so at once and keeps saying it while it waits,
// and a start asked to end meanwhile gives the wait up.
TEST(SingleInstance, WhatAStartSeesAtEachLookAtAnotherInstance)
{
    enum class Other { EndsBetweenTheLooks, EndsLater, Stays };
    struct Row {
        const char* name;
        bool first_ending;
        Other other;
        bool give_up;       // the tick says to give the wait up
        int code;
        bool given_up;
        bool ticks;         // the wait was told to the tick
    };
    const Row rows[] = {
        {"ending, gone between the two looks", true, Other::EndsBetweenTheLooks, false, 0, false, false},
        {"standing, gone between the two looks", false, Other::EndsBetweenTheLooks, false, 0, false, false},
        {"ending, then gone", true, Other::EndsLater, false, 0, false, true},
        {"ending, the start asked to end", true, Other::Stays, true, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir runtime;
        EnvVar dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        auto first = std::make_unique<SingleInstance>(QStringLiteral("OriventaTestLock"));
        ASSERT_EQ(first->last_error(), 0);
        if (row.first_ending) {
            ASSERT_TRUE(first->mark_ending()) << first->problem().toStdString();
        }
        std::vector<qint64> ticks;
        QElapsedTimer clock;
        SingleInstance::Waiting waiting;
        waiting.before_ending_look = [&] {
            if (row.other == Other::EndsBetweenTheLooks && first)
                first.reset();
        };
        waiting.tick = [&](qint64 waited) {
            ticks.push_back(waited);
            if (row.other == Other::EndsLater && clock.elapsed() > 300)
                first.reset();
            return !row.give_up;
        };
        clock.start();
        SingleInstance second(QStringLiteral("OriventaTestLock"), scaled_ms(10000), waiting);
        const qint64 took = clock.elapsed();
        EXPECT_EQ(second.last_error(), row.code);
        EXPECT_EQ(second.already_running(), false);
        EXPECT_EQ(second.given_up(), row.given_up);
        EXPECT_EQ(!ticks.empty(), row.ticks);
        if (!ticks.empty()) {
            EXPECT_LT(ticks.front(), 100) << "the start did not say at once that it waits";
        }
        if (row.other == Other::EndsLater) {
            EXPECT_GE(ticks.size(), 2u) << "the wait was not told while it lasted";
        }
        if (row.give_up) {
            EXPECT_LT(took, 1000) << "a start asked to end went on waiting";
            // It holds nothing: the instance that ends is still the one.
            SingleInstance third(QStringLiteral("OriventaTestLock"), 0);
            EXPECT_TRUE(third.already_running());
            continue;
        }
        // The start that runs is the instance from here on.
        SingleInstance third(QStringLiteral("OriventaTestLock"), 0);
        EXPECT_TRUE(third.already_running());
        EXPECT_FALSE(third.other_still_ending());
    }
}

// Whatever stands at the ending lock's place that is not an ending
// instance's lock (a pipe, a folder, a link to a lock someone holds, a file
// an instance left when it ended) never makes a start wait, and an instance
// that cannot mark its end there says why, without waiting on it.
TEST(SingleInstance, OnlyAnEndingInstancesOwnLockMakesAStartWait)
{
    enum class Kind { Pipe, Folder, LinkToHeldLock, LeftFile };
    const Kind kinds[] = {Kind::Pipe, Kind::Folder, Kind::LinkToHeldLock, Kind::LeftFile};
    for (const Kind kind : kinds) {
        SCOPED_TRACE(int(kind));
        QTemporaryDir runtime;
        EnvVar dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString place = runtime.filePath(QStringLiteral("OriventaTestLock.ending"));
        const QByteArray native = QFile::encodeName(place);
        int held_fd = -1;
        switch (kind) {
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
            break;
        case Kind::Folder:
            ASSERT_TRUE(QDir().mkdir(place));
            break;
        case Kind::LinkToHeldLock: {
            const QString target = runtime.filePath(QStringLiteral("other.lock"));
            held_fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held_fd, 0);
            ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
            ASSERT_TRUE(QFile::link(target, place));
            break;
        }
        case Kind::LeftFile: {
            QFile left(place);
            ASSERT_TRUE(left.open(QIODevice::WriteOnly));
            break;
        }
        }
        SingleInstance first(QStringLiteral("OriventaTestLock"));
        ASSERT_EQ(first.last_error(), 0);
        EXPECT_EQ(first.ending_path(), place);
        if (kind != Kind::LeftFile) {
            QElapsedTimer marking;
            marking.start();
            EXPECT_FALSE(first.mark_ending());
            EXPECT_FALSE(first.problem().isEmpty());
            EXPECT_LT(marking.elapsed(), 2000);
        }
        QElapsedTimer clock;
        clock.start();
        SingleInstance second(QStringLiteral("OriventaTestLock"), scaled_ms(10000));
        EXPECT_TRUE(second.already_running());
        EXPECT_FALSE(second.other_still_ending());
        EXPECT_LT(clock.elapsed(), 1000) << "a start waited on what is no ending instance";
        if (held_fd >= 0)
            ::close(held_fd);
        // Nothing of it was replaced or followed.
        const QFileInfo after(place);
        EXPECT_EQ(after.isSymLink(), kind == Kind::LinkToHeldLock);
        EXPECT_EQ(after.isDir(), kind == Kind::Folder);
    }
}

// The note of a start that waits: on screen at once, over the middle of the
// screen, saying that the program starts, what for it waits and how long it
// has waited (with the longest wait); a step that follows says what it waits
// for then; a box of the start hides it while it stands; gone with the wait.
TEST(StartupNote, SaysAtOnceWhatTheStartWaitsForAndCountsTheSeconds)
{
    const auto shown_note = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("Oriventa 正在启动"))
                return w;
        return static_cast<QWidget*>(nullptr);
    };
    ASSERT_EQ(shown_note(), nullptr);
    {
        StartupNote note(QStringLiteral("正在等待上次打开的程序完全关闭"), 60, QStringLiteral("waiting for a test"));
        QWidget* window = shown_note();
        ASSERT_NE(window, nullptr) << "no note stands as soon as the wait begins";
        EXPECT_EQ(StartupNote::current(), &note);
        EXPECT_EQ(note.text(), QStringLiteral("Oriventa 正在启动\n正在等待上次打开的程序完全关闭\n已等待 0 秒，最多等待 60 秒"));
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_LE(std::abs(window->geometry().center().x() - screen.center().x()), 2);
        EXPECT_LE(std::abs(window->geometry().center().y() - screen.center().y()), 2);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1100) {
            StartupNote::pump();
            QThread::msleep(20);
        }
        EXPECT_TRUE(note.text().endsWith(QStringLiteral("已等待 1 秒，最多等待 60 秒"))) << note.text().toStdString();
        note.say(QStringLiteral("上次的更新没有完成，正在等待更新程序修复程序文件夹…"), 120, QStringLiteral("next step"));
        EXPECT_EQ(note.text(), QStringLiteral("Oriventa 正在启动\n上次的更新没有完成，正在等待更新程序修复程序文件夹…\n已等待 0 秒，最多等待 120 秒"));
        // As a person sees it.
        const QImage seen = window->grab().toImage();
        const QString artifacts = qEnvironmentVariable("ORIVENTA_BINARY_DIR") + QStringLiteral("/test_artifacts");
        QDir().mkpath(artifacts);
        EXPECT_TRUE(seen.save(artifacts + QStringLiteral("/startup_note.png")));
        int dark = 0;
        for (int y = 0; y < seen.height(); ++y)
            for (int x = 0; x < seen.width(); ++x)
                dark += qGray(seen.pixel(x, y)) < 96;
        EXPECT_GT(dark, 500) << "the note shows no text";
        EXPECT_EQ(qGray(seen.pixel(seen.width() / 2, seen.height() - 8)), 255) << "the note's ground is not white";

        StartupNote::set_hidden(true);
        EXPECT_EQ(shown_note(), nullptr) << "the note stands over a box of the start";
        StartupNote::set_hidden(false);
        EXPECT_EQ(shown_note(), window);
        // A wait within this one says its own; this one comes back after it.
        {
            StartupNote inner(QStringLiteral("正在完成上次中断的数据文件夹迁移"), 0, QStringLiteral("inner"));
            EXPECT_EQ(StartupNote::current(), &inner);
            EXPECT_FALSE(window->isVisible());
            EXPECT_TRUE(inner.text().endsWith(QStringLiteral("已等待 0 秒"))) << inner.text().toStdString();
        }
        EXPECT_EQ(StartupNote::current(), &note);
        EXPECT_EQ(shown_note(), window);
    }
    EXPECT_EQ(shown_note(), nullptr) << "the note outlived its wait";
    EXPECT_EQ(StartupNote::current(), nullptr);
    StartupNote::pump();  // nothing stands: nothing to do
}

TEST(ProgramFolder, IsTheExecutablesFolder)
{
    EXPECT_EQ(program_folder(), QCoreApplication::applicationDirPath());
    const QString before = QDir::currentPath();
    ASSERT_TRUE(enter_program_folder());
    EXPECT_EQ(QDir::currentPath(), QCoreApplication::applicationDirPath());
    QDir::setCurrent(before);
}

// Captures what `f` writes to the standard output.
template <class F>
QByteArray stdout_of(F f)
{
    std::fflush(stdout);
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    const int saved = ::dup(1);
    ::dup2(file.handle(), 1);
    f();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

TEST(ProgramUnits, EachNameIsTimedAndAnUnknownOneReported)
{
    ASSERT_EQ(modules_to_import().size(), 22);
    EXPECT_EQ(modules_to_import().count(QStringLiteral("modules.db_manager.database_client")), 2);
    EXPECT_EQ(modules_to_import().count(QStringLiteral("modules.forms.ui_main")), 2);
    const QByteArray ok = stdout_of([] { measure_import_time(QStringLiteral("modules.forms.ui_main")); });
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^导入 modules.forms.ui_main 所需的时间: \\d+\\.\\d{6} 秒\\n$"))
                    .match(QString::fromUtf8(ok))
                    .hasMatch())
        << ok.toStdString();
    const QByteArray bad = stdout_of([] { measure_import_time(QStringLiteral("modules.nowhere")); });
    EXPECT_EQ(bad, QByteArray("导入 modules.nowhere 时发生错误: No module named 'modules.nowhere'\n"));
}

} // namespace

// Qt's own buttons and dialogs speak the program's language: the start-up
// installs Qt's Chinese translation, whatever the system's language.
TEST(QtTranslation, StandardButtonsAndDialogsSpeakChinese)
{
    const QString file = install_qt_translation(*QCoreApplication::instance());
    ASSERT_FALSE(file.isEmpty()) << "no qtbase_zh_CN.qm was found";
    EXPECT_TRUE(file.endsWith(QStringLiteral("qtbase_zh_CN.qm"))) << file.toStdString();
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("打开"));
}
