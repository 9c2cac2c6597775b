#include "qt_checks_guard.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

class QtChecksGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { failed_before_ = QTest::currentTestFailed(); }

    // Listeners hear a test's end in the reverse order of their installing:
    // this one, appended after the printer, speaks first, so the failure
    // is counted and printed with the test.
    void OnTestEnd(const testing::TestInfo& info) override
    {
        if (!failed_before_ && QTest::currentTestFailed())
            ADD_FAILURE() << "a Qt Test check (QVERIFY, QCOMPARE or a QTRY_ wait) failed in " << info.test_suite_name()
                          << '.' << info.name() << "; Qt Test does not say which one";
    }

private:
    bool failed_before_ = false;
};

} // namespace

void install_qt_checks_guard()
{
    testing::UnitTest::GetInstance()->listeners().Append(new QtChecksGuard);
}
