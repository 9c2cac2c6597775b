// A user's day with Oriventa, journey by journey, through the real program:
// each journey starts the built program as its own process on the suite's X
// server, acts through its window, checks what the window shows (read off a
// screenshot with our own text recognition) and what is on disk, and closes
// the program. The journeys share one library and run in this order.

#include "suite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace acceptance {
namespace {

constexpr const char* kFirstUseTip = "点击此处搜同款";
constexpr const char* kWindowPending = "the program does not open its window yet (the start-up has not landed)";
constexpr const char* kControllerPending =
    "the controller (its entry points in app_functions_pending.cpp) has not landed: the window cannot do this yet";

class Journey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ACCEPTANCE_REQUIRE_SUITE();
        if (ORIVENTA_WINDOW_PENDING)
            GTEST_SKIP() << kWindowPending;
    }

    Suite& suite() const { return Suite::get(); }

    std::unique_ptr<ProgramSession> start_program()
    {
        auto p = std::make_unique<ProgramSession>(suite().installation(), suite().display());
        EXPECT_TRUE(p->start()) << p->error().toStdString();
        EXPECT_TRUE(p->wait_ready()) << p->error().toStdString();
        return p;
    }

    // Closes the program and checks that it ended cleanly with every
    // process it started.
    void close_program(ProgramSession& p)
    {
        ASSERT_TRUE(p.close()) << "the program did not end after its window was closed";
        EXPECT_EQ(p.exit_code(), 0) << p.output().toStdString();
        QElapsedTimer clock;
        clock.start();
        for (const qint64 pid : p.workers()) {
            while (process_alive(pid) && clock.elapsed() < 5000)
                QThread::msleep(50);
            EXPECT_FALSE(process_alive(pid)) << "process " << pid << " outlived the program";
        }
    }
};

// 1. First start on an empty data folder: the window opens, the library is
// empty, the first-use tip shows; it shows again on later starts, ten times
// in all.
TEST_F(Journey, J1_FirstStartShowsAnEmptyLibraryAndTheFirstUseTip)
{
    ASSERT_FALSE(QFile::exists(suite().installation().database())) << "the data folder is not empty";
    auto p = start_program();
    ASSERT_TRUE(p->running());
    const QRect window = p->window_rect();
    EXPECT_GE(window.width(), 800) << "the main window is a real window";
    EXPECT_GE(window.height(), 500);
    // The data folders stand, and the library holds nothing.
    for (const char* key : {"thumbnail_folder", "data_index_folder", "temp_folder"})
        EXPECT_TRUE(QFileInfo(suite().installation().setting(key)).isDir()) << key;
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase")), 0);
    EXPECT_EQ(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase")), 0);
    std::vector<ScreenLine> lines;
    const QString shown = p->read_window(QStringLiteral("j1_first_start"), &lines);
    EXPECT_FALSE(shown.contains(QStringLiteral("photos"))) << "no library folder is listed: " << shown.toStdString();

    if (ORIVENTA_CONTROLLER_PENDING) {
        close_program(*p);
        GTEST_SKIP() << "the first-use tip: " << kControllerPending;
    }
    EXPECT_TRUE(p->wait_for_text(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_first_use_tip"), 15000))
        << "the first-use tip did not show";
    close_program(*p);
    EXPECT_EQ(suite().setting_value(QStringLiteral("tip_times")).toInt(), 1);

    // A later start shows it again; the tenth is the last.
    auto second = start_program();
    EXPECT_TRUE(second->wait_for_text(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_second_start"), 15000));
    close_program(*second);
    EXPECT_EQ(suite().setting_value(QStringLiteral("tip_times")).toInt(), 2);
    suite().set_setting_value(QStringLiteral("tip_times"), 9);
    auto tenth = start_program();
    EXPECT_TRUE(tenth->wait_for_text(QString::fromUtf8(kFirstUseTip), QStringLiteral("j1_tenth_start"), 15000));
    close_program(*tenth);
    auto eleventh = start_program();
    QThread::msleep(3000);
    EXPECT_FALSE(eleventh->read_window(QStringLiteral("j1_eleventh_start")).contains(QString::fromUtf8(kFirstUseTip)))
        << "the tip shows at most ten times";
    close_program(*eleventh);
}

// Journeys that need the window's controller: until it stands they say why
// they do not run.
class ControllerJourney : public Journey {
protected:
    void SetUp() override
    {
        Journey::SetUp();
        if (IsSkipped())
            return;
        if (ORIVENTA_CONTROLLER_PENDING)
            GTEST_SKIP() << kControllerPending;
    }
};

// 2. Add a folder through the wizard with the colour and text engines on.
TEST_F(ControllerJourney, J2_AddAFolderThroughTheWizard)
{
    GTEST_SKIP() << "not driven yet: the add-folder wizard is reached through the controller's buttons";
}

// 3. Search by file name, recognised text, colour, example picture and description.
TEST_F(ControllerJourney, J3_SearchTheLibrary)
{
    GTEST_SKIP() << "not driven yet: needs the library of journey 2";
}

// 6. Delete a folder from the tree, then add it again.
TEST_F(ControllerJourney, J6_DeleteAFolderAndAddItAgain)
{
    GTEST_SKIP() << "not driven yet: needs the library of journey 2";
}

// 4. Change files on disk and rescan.
TEST_F(ControllerJourney, J4_RescanFollowsChangesOnDisk)
{
    GTEST_SKIP() << "not driven yet: needs the library of journey 2";
}

// 5. The save process killed during a scan; the library stays sound.
TEST_F(ControllerJourney, J5_KilledSaveProcessLeavesASoundLibrary)
{
    GTEST_SKIP() << "not driven yet: needs the library of journey 2";
}

// 7. Move the data folders in the settings window.
TEST_F(ControllerJourney, J7_MoveTheDataFolders)
{
    GTEST_SKIP() << "not driven yet: needs the library of journey 2";
}

// 8. A second start while the first runs says so and exits with 1; closing
// the window ends every worker process.
TEST_F(Journey, J8_SecondStartIsTurnedAwayAndCloseEndsEveryWorker)
{
    auto first = start_program();
    ASSERT_TRUE(first->running());
    first->screenshot(QStringLiteral("j8_running"));

    ProgramSession second(suite().installation(), suite().display());
    ASSERT_TRUE(second.start());
    // It tells the user in a box of its own, which the user closes.
    QElapsedTimer clock;
    clock.start();
    std::vector<ScreenLine> lines;
    bool told = false;
    while (!told && second.running() && clock.elapsed() < 30000) {
        told = second.read_window(QStringLiteral("j8_second_start"), &lines).contains(QStringLiteral("软件已经打开"));
        if (!told)
            QThread::msleep(300);
    }
    EXPECT_TRUE(told) << "the second start said nothing";
    EXPECT_TRUE(second.click_text(QStringLiteral("OK"), QStringLiteral("j8_second_start_box")))
        << "the box has no OK button";
    clock.restart();
    while (second.running() && clock.elapsed() < 20000)
        QThread::msleep(100);
    ASSERT_FALSE(second.running()) << "the second start did not end once its box was closed";
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_TRUE(first->running()) << "the first program is not disturbed";

    first->screenshot(QStringLiteral("j8_before_close"));
    close_program(*first);
}

} // namespace
} // namespace acceptance
