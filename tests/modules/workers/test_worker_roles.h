#pragma once
// Roles that only the test helpers register: they drive the worker facility
// through its real start-up, channels and exit paths.

#include "modules/workers/worker_process.h"
#include "modules/workers/worker_roles.h"

#include <QCborArray>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <cstdlib>

inline void register_test_worker_roles()
{
    // Echoes every item of queue 0 onto queue 1 until the null item.
    register_worker_role(QStringLiteral("test_echo"), [](WorkerContext& c) {
        QString error;
        auto in = c.args.queue_receiver(0, &error);
        auto out = c.args.queue_sender(1, &error);
        if (!in || !out)
            return 3;
        for (;;) {
            QueueGet got = in->get(20000);
            if (got.status != QueueStatus::Item)
                return 4;
            if (!out->put(got.message))
                return 5;
            if (got.message.body.isNull())
                return 0;
        }
    });
    // Ends with the exit code given as argument 0.
    register_worker_role(QStringLiteral("test_exit"), [](WorkerContext& c) { return int(c.args.value(0).toInteger()); });
    // Puts the items of argument 1 on queue 0, sleeps argument 2 ms, then
    // ends as argument 3 says: "exit" or "abort".
    register_worker_role(QStringLiteral("test_put_items"), [](WorkerContext& c) {
        QString error;
        auto out = c.args.queue_sender(0, &error);
        if (!out)
            return 3;
        for (const QCborValue& item : c.args.value(1).toArray())
            if (!out->put(item))
                return 5;
        QThread::msleep(ulong(c.args.value(2).toInteger()));
        if (c.args.value(3).toString() == QStringLiteral("abort"))
            std::abort();
        return 0;
    });
    // Says "ready" on queue 1, waits for stop event 0, says "stopped".
    register_worker_role(QStringLiteral("test_wait_stop"), [](WorkerContext& c) {
        QString error;
        auto stop = c.args.stop_event(0, &error);
        auto out = c.args.queue_sender(1, &error);
        if (!stop || !out)
            return 3;
        out->put(QCborValue(QStringLiteral("ready")));
        for (int i = 0; i < 20000 && !stop->is_set(); ++i)
            QThread::msleep(1);
        out->put(QCborValue(stop->is_set() ? QStringLiteral("stopped") : QStringLiteral("timed out")));
        return 0;
    });
    // Floods queue 0 (nobody reads it) with stop event 1 watched; ends with
    // 0 once a put fails because of the stop, 6 for any other failure.
    register_worker_role(QStringLiteral("test_flood"), [](WorkerContext& c) {
        QString error;
        auto out = c.args.queue_sender(0, &error);
        auto stop = c.args.stop_event(1, &error);
        if (!out || !stop)
            return 3;
        out->watch_stop(*stop);
        const QByteArray chunk(64 * 1024, 'x');
        for (;;) {
            if (!out->put(QCborValue(chunk), &error))
                return error.contains(QStringLiteral("stop")) ? 0 : 6;
        }
    });
    // Starts a plain program and sends on queue 0 what that program sees at
    // descriptor 3 (empty when nothing is open there).
    register_worker_role(QStringLiteral("test_grandchild_fd3"), [](WorkerContext& c) {
        QString error;
        auto out = c.args.queue_sender(0, &error);
        if (!out)
            return 3;
        QProcess p;
        p.start(QStringLiteral("readlink"), {QStringLiteral("/proc/self/fd/3")});
        if (!p.waitForFinished(10000))
            return 4;
        out->put(QCborValue(QString::fromUtf8(p.readAllStandardOutput()).trimmed()));
        return 0;
    });
    // Prints argument 0 console lines of argument 1 bytes, alternately on
    // standard output and standard error, then "chatter end" on both.
    register_worker_role(QStringLiteral("test_chatter"), [](WorkerContext& c) {
        const qint64 lines = c.args.value(0).toInteger();
        const qint64 width = c.args.value(1).toInteger();
        for (qint64 i = 0; i < lines; ++i) {
            QByteArray line = "chatter " + QByteArray::number(i) + ' ';
            line += QByteArray(qMax<qint64>(0, width - line.size() - 1), 'x') + '\n';
            std::fwrite(line.constData(), 1, size_t(line.size()), i % 2 ? stderr : stdout);
        }
        std::fputs("chatter end\n", stdout);
        std::fputs("chatter end\n", stderr);
        return 0;
    });
    // Writes argument 0 as a line on standard error, then aborts.
    register_worker_role(QStringLiteral("test_last_words"), [](WorkerContext& c) {
        const QByteArray line = c.args.value(0).toString().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::abort();
        return 0;
    });
    register_worker_role(QStringLiteral("test_sleep"), [](WorkerContext&) {
        QThread::sleep(60);
        return 0;
    });
    // Starts a test_sleep worker of its own, sends its pid on queue 0, sleeps.
    register_worker_role(QStringLiteral("test_spawn_child"), [](WorkerContext& c) {
        QString error;
        auto out = c.args.queue_sender(0, &error);
        if (!out)
            return 3;
        auto child = WorkerProcess::start(WorkerLaunch(QStringLiteral("test_sleep")), &error);
        if (!child)
            return 4;
        out->put(QCborValue(child->pid()));
        QThread::sleep(60);
        return 0;
    });
}
