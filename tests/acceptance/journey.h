#pragma once
// What every journey of the acceptance suite shares: the suite's program,
// started and closed as a person does, and the fixtures the journeys run in.
// The journeys share one library and run in the order they are declared.

#include "process_tree.h"
#include "program_session.h"
#include "suite.h"
#include "time_scale.h"

#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <memory>

#include <gtest/gtest.h>

namespace acceptance {

// Asks a window to close as a title bar's button does, and asks again while
// it stands (a person clicks again when the first click was not taken); true
// once it is gone.
bool close_and_wait(ProgramSession& p, const QString& id, const QString& title);

class Journey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ACCEPTANCE_REQUIRE_SUITE();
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
            while (process_alive(pid) && clock.elapsed() < scaled_ms(5000))
                QThread::msleep(50);
            EXPECT_FALSE(process_alive(pid)) << "process " << pid << " outlived the program";
        }
    }
};

// The journeys after the first import: they act on the library journey 2 made.
class ControllerJourney : public Journey {
protected:
    // Journey 3's steps (search_journey.cpp): long enough for a file of their own.
    void search_the_library();
};

} // namespace acceptance
