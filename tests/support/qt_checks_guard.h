#pragma once
// QVERIFY, QCOMPARE and the QTRY_ family report to Qt Test's own bookkeeping,
// which nothing reads under GoogleTest: a failed one only returns from the
// test, and the test passes. Installed by the test mains, this turns such a
// failure into a failure of the test it happened in.
//
// Qt Test offers no way to clear its flag, so once one check has failed, a
// later one in the same run cannot be told apart; the run has failed by
// then, and its first failure is named.
void install_qt_checks_guard();
