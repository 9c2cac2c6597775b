#include "modules/libs/media/work_thread.h"

#include "platform/thread_post.h"

#include <QMetaType>

#include <cstdio>
#include <cxxabi.h>
#include <typeinfo>

namespace {

void delete_later(WorkerSignals* s)
{
    if (s)
        s->deleteLater();
}

QString type_name(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
}

void write_stderr(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

Worker::Worker(std::function<QVariant()> fn, int) : fn(std::move(fn)), worker_signals(new WorkerSignals, &delete_later)
{
    static const int registered = qRegisterMetaType<WorkerError>();
    (void)registered;
    // The job is complete here; the pool's thread reads it once run() starts
    // (start_in_pool marks the hand-over again once the maker is done).
    oriventa::handoverSent(static_cast<QRunnable*>(this));
}

Worker::~Worker()
{
    if (signals_handed_over_)
        (void)worker_signals.release();
}

void Worker::run()
{
    oriventa::handoverReceived(static_cast<QRunnable*>(this));
    // Every signal is emitted in the thread of `worker_signals`, in order, as
    // queued connections would deliver them. The object goes after the last
    // of them: a deleteLater posted from here could be carried out before
    // calls posted earlier (deferred deletes can be sent on their own), and
    // would drop them with the object.
    WorkerSignals* const out = worker_signals.get();
    signals_handed_over_ = true;
    // A failure while reporting is written after `finished`, which always comes.
    QString report_failure;
    try {
        QVariant value;
        bool failed = false;
        WorkerError failure;
        try {
            value = fn ? fn() : QVariant();
        } catch (const std::exception& e) {
            failed = true;
            failure = {type_name(typeid(e)), QString::fromUtf8(e.what()), {}};
        } catch (...) {
            failed = true;
            failure = {QStringLiteral("unknown"), QStringLiteral("unknown failure"), {}};
        }
        if (failed) {
            failure.trace = QStringLiteral("Traceback: %1: %2").arg(failure.type, failure.value);
            write_stderr(failure.trace);
            oriventa::post_to(out, [out, failure] { emit out->error(failure); });
        } else {
            oriventa::post_to(out, [out, value] { emit out->result(value); });
        }
    } catch (const std::exception& e) {
        report_failure = QString::fromUtf8(e.what());
    } catch (...) {
        report_failure = QStringLiteral("unknown failure");
    }
    try {
        oriventa::post_to(out, [out] {
            emit out->finished();
            out->deleteLater();
        });
    } catch (const std::exception& e) {
        write_stderr(QString::fromUtf8(e.what()));
    } catch (...) {
        write_stderr(QStringLiteral("unknown failure"));
    }
    if (!report_failure.isEmpty())
        write_stderr(report_failure);
}
