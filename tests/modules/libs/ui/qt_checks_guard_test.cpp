// The test mains turn a failed Qt Test check into a failed test: without
// that, QVERIFY, QCOMPARE and QTRY_* only return, and the test passes.

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

// Run only by the rows below, in a process of their own: each fails one way.
TEST(DISABLED_QtChecksFailing, Verify) { QVERIFY(1 + 1 == 3); }
TEST(DISABLED_QtChecksFailing, Compare) { QCOMPARE(QStringLiteral("a"), QStringLiteral("b")); }
TEST(DISABLED_QtChecksFailing, TryWait) { QTRY_VERIFY_WITH_TIMEOUT(false, 50); }
TEST(DISABLED_QtChecksFailing, Passing) { QTRY_VERIFY_WITH_TIMEOUT(true, 50); }

TEST(QtChecksGuard, AFailedQtCheckFailsItsTest)
{
    struct Row {
        const char* test;
        bool fails;
    };
    for (const Row& row : {Row{"Verify", true}, Row{"Compare", true}, Row{"TryWait", true}, Row{"Passing", false}}) {
        SCOPED_TRACE(row.test);
        QProcess self;
        self.setProcessChannelMode(QProcess::MergedChannels);
        self.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_also_run_disabled_tests"),
                    QStringLiteral("--gtest_filter=DISABLED_QtChecksFailing.") + QLatin1String(row.test)});
        ASSERT_TRUE(self.waitForFinished(30000));
        const QByteArray output = self.readAll();
        EXPECT_EQ(self.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(self.exitCode() != 0, row.fails) << output.constData();
        EXPECT_EQ(output.contains("[  FAILED  ] DISABLED_QtChecksFailing."), row.fails) << output.constData();
    }
}
