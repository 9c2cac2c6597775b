/*
 * Owns the search process, its two queues and the bridge thread, and keeps the count of requests
 * that still await their last reply. A request goes from add_data into the input queue; its
 * replies come back through the bridge thread's signals to on_reply, which lowers the count on a
 * final one. A dead process shows either as a failed put or as a bridge error, and both paths tear
 * everything down and answer what is pending with errors. A null main_process is what makes the
 * next add_data start again.
 */
#include "modules/search_module/search/search_handle.h"

#include "fluent/info_bar.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/progress_thread.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/search_module/search/search_protocol.h"

#include <QPushButton>
#include <QTimer>

#include <utility>
#include <QVBoxLayout>
#include <QWidget>

Search::Search(QWidget* widget) : QObject(nullptr), widget(widget)
{
    // No slot can be connected to error_msg yet, so a failure at this point shows only in the log;
    // the first add_data tries the start again.
    init_process();
}

Search::~Search()
{
    tear_down();
}

QString Search::process_gone_text()
{
    return QStringLiteral("搜索进程意外退出，请重新搜索");
}

void Search::init_process()
{
    QString error;
    try {
        // A new event for each start, so a stop requested from an earlier process does not carry
        // over to this one.
        stop_signal.emplace();
        SearchProcessLink link = start_search_process(*stop_signal, &error);
        // A failed start comes back as a link without a process; throwing sends it through the
        // same cleanup as a real exception.
        if (!link.process)
            throw std::runtime_error(error.toStdString());
        main_process = std::move(link.process);
        input_queue_ = std::move(link.requests);
        output_queue_ = std::move(link.replies);
        progress_thread = std::make_unique<SearchProgressThread>(output_queue_, main_process, stop_signal);
        // Connected before start(), so the first reply of the thread already finds its receiver.
        connect(progress_thread.get(), &SearchProgressThread::output_updated, this, &Search::on_reply);
        connect(progress_thread.get(), &SearchProgressThread::error_msg, this, &Search::on_bridge_error);
        progress_thread->start();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        logger().error(QStringLiteral("start_scan: ") + text);
        // Cleared before the signal goes out: a slot that calls add_data then finds no
        // half-started process.
        tear_down();
        emit error_msg(text);
    }
}

void Search::add_data(const QString& kind, const QCborValue& payload)
{
    const QCborArray request{kind, payload};
    // The wrapping serves the console line only; the request carries the payload in the form it
    // was given.
    const QCborArray items = payload.isArray() ? payload.toArray() : QCborArray{payload};
    oriventa::console_line(kind + QLatin1Char(' ')
                           + oriventa::bracketed_list(items.size(), [&](qsizetype i) { return items.at(i).toDiagnosticNotation(); }));
    if (!main_process)
        init_process();
    createInfoInfoBar();
    // Counted before the queue is tried, so the failure paths below also have this request to
    // answer.
    ++pending_;
    if (!input_queue_) {
        reply_error_later(QStringLiteral("搜索进程启动失败，请重试"));
        return;
    }
    QString error;
    if (!input_queue_->put(request, &error)) {
        logger().error(QStringLiteral("add_data: ") + error);
        tear_down();
        // The bridge may have noticed the death first and answered what was
        // pending then: every request gets exactly one reply.
        QTimer::singleShot(0, this, [this] {
            // Set to zero before the first emit, because a slot may call add_data and its new
            // request must be counted from there.
            const int unanswered = std::exchange(pending_, 0);
            for (int i = 0; i < unanswered; ++i)
                emit output_updated(QVariantList{search_kind::kError, process_gone_text()});
        });
    }
}

void Search::createInfoInfoBar()
{
    InfoBarOptions options;
    options.orient = Qt::Horizontal;
    options.isClosable = true;
    options.position = InfoBarPosition::BOTTOM;
    options.parent = widget;
    options.duration = -1;
    bar_ = ProgressInfoBar::create(QStringLiteral("请勿离开"), QStringLiteral("正在搜索中，请耐心等待..."), options);
    if (widget)
        widget->setProperty("infoBar", QVariant::fromValue<QObject*>(bar_.data()));
}

void Search::request_stop()
{
    if (stop_signal)
        stop_signal->set();
    logger().info(QStringLiteral("Stop requested."));
    if (progress_thread && progress_thread->isRunning())
        progress_thread->stop();
}

void Search::on_reply(const QVariantList& reply)
{
    // Replies that are not final pass on whole and leave the count alone, so one request may have
    // several of them.
    if (is_final_reply(reply)) {
        // The request is answered by this reply: a death of the process from
        // here on owes it nothing more.
        if (pending_ > 0)
            --pending_;
        // Listeners get the first two elements only; what follows them in a final reply stays
        // here.
        emit output_updated(reply.mid(0, 2));
        return;
    }
    emit output_updated(reply);
}

void Search::on_bridge_error(const QString& message)
{
    // A report of a bridge already torn down, delivered late, must not end
    // the process that replaced it.
    if (sender() != progress_thread.get())
        return;
    emit error_msg(message);
    // Every reply the process wrote before it ended has been handled (same
    // queue, in order): what is still pending will never be answered.
    const int unanswered = pending_;
    // Cleared before tear_down and the emits for the same reason as in add_data: requests made by
    // a slot belong to the next process.
    pending_ = 0;
    tear_down();
    for (int i = 0; i < unanswered; ++i)
        emit output_updated(QVariantList{search_kind::kError, process_gone_text()});
}

void Search::reply_error_later(const QString& text)
{
    // Replies always arrive through the event loop, never inside add_data.
    QTimer::singleShot(0, this, [this, text] {
        // The request was counted in add_data. The test keeps the count from going below zero when
        // another path has cleared it in the meantime.
        if (pending_ > 0)
            --pending_;
        emit output_updated(QVariantList{search_kind::kError, text});
    });
}

// Takes the parts down from the reader to what it reads: bridge thread, process, queues. Each is
// tested first, so this also works after a start that failed halfway and when called twice.
// pending_ is left as it is; the callers must answer those requests.
void Search::tear_down()
{
    if (progress_thread) {
        progress_thread->disconnect(this);
        progress_thread->stop();
        progress_thread.reset();
    }
    if (main_process) {
        main_process->close();
        main_process.reset();
    }
    input_queue_.reset();
    output_queue_.reset();
}

SearchMainWindow::SearchMainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Threaded Data Processor"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* button = new QPushButton(QStringLiteral("Add Data"), central);
    layout->addWidget(button);
    setCentralWidget(central);
    // Being a member, the worker is destroyed before the QMainWindow base, so its widget pointer
    // is still usable during its teardown.
    worker = std::make_unique<Search>(this);
    connect(button, &QPushButton::clicked, this,
            [this] { worker->add_data(search_kind::kOcr, QStringLiteral("111")); });
}
