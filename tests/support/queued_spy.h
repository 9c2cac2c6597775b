#pragma once
// A QSignalSpy for signals emitted on another thread. QSignalSpy records
// through a direct connection, on the emitting thread, while the test reads
// it on its own: the two threads share its list unguarded. This one records
// through a queued connection, on the thread that made it, like any receiver
// of such a signal; read it while that thread's events are processed
// (QTest::qWaitFor, QSignalSpy-style waits).
//
//     QueuedSpy done(&bridge, &ProgressThread::finished);
//     QTest::qWaitFor([&] { return !done.isEmpty(); }, 10000);

#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

class QueuedSpy : public QObject, public QList<QVariantList> {
public:
    template <class Sender, class Owner, class... Args>
    QueuedSpy(const Sender* sender, void (Owner::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](std::decay_t<Args>... args) { append(QVariantList{QVariant::fromValue(args)...}); },
            Qt::QueuedConnection);
    }
};
