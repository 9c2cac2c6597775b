// The start-up's pure parts: the display-scaling table, the single-instance
// lock, the program folder and the timed unit list.

#include "app/display_scaling.h"
#include "app/program_folder.h"
#include "app/program_units.h"
#include "app/qt_translation.h"
#include "app/single_instance.h"

#include "env_var.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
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
