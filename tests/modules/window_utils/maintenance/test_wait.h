#pragma once
// Waits, with the event loop running, until `done` holds or `ms` have passed;
// answers whether it holds. For gtest checks (QTRY_* report to QTest only).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

template <class Done>
bool wait_until(Done done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}
