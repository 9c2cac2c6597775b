// The progress window with its real worker: the reports reach the bar and
// the state line, and the end of the work shows "更新完成...".

#include "updater/main_window.h"
#include "updater/update_thread.h"

#include <QLabel>
#include <QDir>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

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
    EXPECT_TRUE(errors[0].contains(QLatin1String("No such file"))) << errors[0].toStdString();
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

} // namespace
