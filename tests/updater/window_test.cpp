// The progress window with its real worker: the reports reach the bar and
// the state line, and the end of the work shows "更新完成...".

#include "private_x_server.h"
#include "time_scale.h"
#include "updater/main_window.h"
#include "updater/update_thread.h"
#include "updater_test_support.h"

#include <QGuiApplication>
#include <QLabel>
#include <QDir>
#include <QScreen>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>

namespace {

// Runs the event loop until `done` holds, at most `ms`; whether it held.
template <typename Done>
bool wait_until(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

TEST(UpdaterWindow, ShowsProgressFailureAndEnd)
{
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    QStringList errors;
    MainWindow window(QStringLiteral("Oriventa 安装中..."), install.path() + QStringLiteral("/missing.zip"),
                      QStringLiteral("Oriventa"), [&](UpdateThread* t) {
                          t->install_dir = install.path();
                          t->self_name = QStringLiteral("updater");
                          t->step_pause_ms = 0;
                          t->failure_pause_ms = 0;
                          QObject::connect(t, &UpdateThread::error_signal, t, [&](const QString& e) { errors << e; },
                                           Qt::DirectConnection);
                      });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Oriventa 安装中..."));
    // Minimising only: Qt adds the title and menu hints that a minimise button needs.
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window.size(), QSize(500, 100));
    // The package is missing: refused before anything is done, and the
    // failure stays on screen until the window is closed.
    QTRY_VERIFY_WITH_TIMEOUT(window.work_done(), 10000);
    ASSERT_EQ(errors.size(), 1);
    // The person reads the reason in Chinese; the system's English is in the log.
    EXPECT_TRUE(errors[0].contains(QStringLiteral("无法打开更新包：") + install.path() + QStringLiteral("/missing.zip（文件或文件夹不存在）")))
        << errors[0].toStdString();
    EXPECT_EQ(upd_test::english_words(errors[0]), "") << errors[0].toStdString();
    EXPECT_TRUE(upd_test::read_file(install.path() + QStringLiteral("/logs/mylog.log")).contains("No such file"));
    EXPECT_EQ(window.info_bar->text(), QStringLiteral("更新失败：") + errors[0]);
    EXPECT_LE(window.progress_bar->value(), 0);
    EXPECT_EQ(window.exit_code(), 1);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    QTest::qWait(100);
    EXPECT_EQ(window.info_bar->text(), QStringLiteral("更新失败：") + errors[0]);
    if (const QString build = qEnvironmentVariable("ORIVENTA_BINARY_DIR"); !build.isEmpty()) {
        QDir().mkpath(build + QStringLiteral("/test_artifacts"));
        EXPECT_TRUE(window.grab().save(build + QStringLiteral("/test_artifacts/updater_failed.png")));
    }
    EXPECT_TRUE(window.close());
}

TEST(UpdaterWindow, StandsInTheMiddleOfTheScreen)
{
    // Drawn on a real X server: the place the window asks for is where it
    // is mapped (no window manager there moves it), and the screen shows it.
    if (!on_x_server()) {
        const XRun run = run_on_private_x(QStringLiteral("UpdaterWindow.StandsInTheMiddleOfTheScreen"), QSize(1600, 1000));
        if (!run.skipped.isEmpty())
            GTEST_SKIP() << run.skipped.toStdString();
        EXPECT_TRUE(run.passed()) << run.output.toStdString();
        return;
    }
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    MainWindow window(QStringLiteral("Oriventa 安装中..."), install.path() + QStringLiteral("/missing.zip"),
                      QStringLiteral("Oriventa"), [&](UpdateThread* t) {
                          t->install_dir = install.path();
                          t->self_name = QStringLiteral("updater");
                          t->step_pause_ms = 0;
                          t->failure_pause_ms = 0;
                      });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, scaled_ms(10000)));
    const auto in_the_middle = [&](const char* when) {
        const QPoint off = window.frameGeometry().center() - area.center();
        EXPECT_LE(std::abs(off.x()), 1) << when << ": " << off.x() << "," << off.y();
        EXPECT_LE(std::abs(off.y()), 1) << when << ": " << off.x() << "," << off.y();
    };
    in_the_middle("while it installs");
    // The failure keeps the window open, grown to its reason: still in the middle.
    QTRY_VERIFY_WITH_TIMEOUT(window.work_done(), scaled_ms(10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, scaled_ms(10000)));
    QTest::qWait(scaled_ms(300));
    in_the_middle("with its failure");

    // What a person sees: the window's own picture in the middle of the
    // screen, and not at the bottom left where it was put before.
    const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (const QString build = qEnvironmentVariable("ORIVENTA_BINARY_DIR"); !build.isEmpty()) {
        QDir().mkpath(build + QStringLiteral("/test_artifacts"));
        EXPECT_TRUE(shot.save(build + QStringLiteral("/test_artifacts/updater_on_screen.png")));
    }
    ASSERT_EQ(shot.size(), screen->geometry().size());
    const auto same_share = [&](const QPoint& at) {
        qint64 same = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                same += shot.valid(at.x() + x, at.y() + y) && shot.pixel(at.x() + x, at.y() + y) == drawn.pixel(x, y);
        return double(same) / double(drawn.width() * drawn.height());
    };
    QRect middle(QPoint(0, 0), drawn.size());
    middle.moveCenter(area.center());
    EXPECT_GT(same_share(middle.topLeft()), 0.95) << "the window is not drawn in the middle of the screen";
    EXPECT_LT(same_share(QPoint(area.left(), area.bottom() + 1 - drawn.height())), 0.5) << "it is drawn at the bottom left";
    EXPECT_TRUE(window.close());
}

TEST(UpdaterWindow, SaysWhatItWaitsForAndHowLong)
{
    // The new program knows the ready channel and hangs before its window:
    // the person watching the updater reads what it waits for, and for how
    // long at most, counted down, with the bound the updater has by itself.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString install = tmp.path();
    const QString pids = install + QStringLiteral("/pids");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORIVENTA_UPDATER_BIN), install + QStringLiteral("/updater")));
    ASSERT_TRUE(QFile::setPermissions(install + QStringLiteral("/updater"), QFile::permissions(QStringLiteral(ORIVENTA_UPDATER_BIN))));
    // The old program, started again at the end, notes itself to be ended.
    const QString old_pids = install + QStringLiteral("/old_pids");
    upd_test::write_file(install + QStringLiteral("/Oriventa"),
                         "#!/bin/sh\necho $$ >> \"" + QFile::encodeName(old_pids) + "\"\nexec sleep 60\n");
    ASSERT_TRUE(QFile::setPermissions(install + QStringLiteral("/Oriventa"), QFile::permissions(install + QStringLiteral("/updater"))));
    upd_test::make_zip(install + QStringLiteral("/u.zip"),
                       {{"Oriventa",
                         "#!/bin/sh\n# ORIVENTA_UPDATER_READY_FD is never written to\necho $$ >> \"" + QFile::encodeName(pids)
                             + "\"\nexec sleep 60\n",
                         upd_test::Member::File, 0, false, false, 0755},
                        {"deleted_files.txt", ""}});
    MainWindow window(QStringLiteral("Oriventa 安装中..."), install + QStringLiteral("/u.zip"), QStringLiteral("Oriventa"),
                      [&](UpdateThread* t) {
                          t->install_dir = install;
                          t->self_name = QStringLiteral("updater");
                          t->step_pause_ms = 0;
                          t->failure_pause_ms = 0;
                      });
    // Whatever way the test ends, the programs it made end first, so that
    // the worker is done before the window goes.
    const auto end_noted = [](const QString& path) {
        QFile noted(path);
        if (noted.open(QIODevice::ReadOnly))
            for (const QByteArray& line : noted.readAll().split('\n'))
                if (line.toLongLong() > 0)
                    ::kill(pid_t(line.toLongLong()), SIGKILL);
    };
    struct EndAtExit {
        std::function<void()> end;
        ~EndAtExit() { end(); }
    } ended{[&] {
        end_noted(pids);
        wait_until([&] { return window.work_done(); }, 30000);
        end_noted(old_pids);
    }};
    const QString waiting = QStringLiteral("正在启动新版本，等待它的窗口打开（最多再等 ");
    ASSERT_TRUE(wait_until([&] { return window.info_bar->text().startsWith(waiting); }, 30000))
        << window.info_bar->text().toStdString();
    const auto seconds_left = [&] {
        const QString text = window.info_bar->text();
        return text.startsWith(waiting) ? text.mid(waiting.size()).section(QLatin1Char(' '), 0, 0).toInt() : -1;
    };
    const int first = seconds_left();
    EXPECT_LE(first, 60) << window.info_bar->text().toStdString();
    EXPECT_GE(first, 50) << window.info_bar->text().toStdString();
    EXPECT_TRUE(window.info_bar->text().endsWith(QStringLiteral(" 秒）..."))) << window.info_bar->text().toStdString();
    // Counted down while it waits.
    EXPECT_TRUE(wait_until([&] { return seconds_left() >= 0 && seconds_left() < first; }, 5000))
        << window.info_bar->text().toStdString();
    if (const QString build = qEnvironmentVariable("ORIVENTA_BINARY_DIR"); !build.isEmpty()) {
        QDir().mkpath(build + QStringLiteral("/test_artifacts"));
        EXPECT_TRUE(window.grab().save(build + QStringLiteral("/test_artifacts/updater_waiting.png")));
    }
    // The program that hangs ends: the old version comes back, and the
    // reason takes the place of the wait.
    QFile noted(pids);
    ASSERT_TRUE(noted.open(QIODevice::ReadOnly));
    const qint64 pid = noted.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return window.work_done(); }, 30000));
    EXPECT_TRUE(window.info_bar->text().startsWith(QStringLiteral("更新失败："))) << window.info_bar->text().toStdString();
    EXPECT_TRUE(window.info_bar->text().contains(QStringLiteral("已恢复更新前的版本"))) << window.info_bar->text().toStdString();
    QTest::qWait(1100);
    EXPECT_FALSE(window.info_bar->text().contains(waiting)) << window.info_bar->text().toStdString();
    EXPECT_TRUE(window.close());
}

} // namespace
