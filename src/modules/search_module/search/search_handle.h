#pragma once
// The application's handle of the search process: starts it with its two
// queues and stop event, shows a progress bar for every request, and re-emits
// every reply on the main thread through the bridge thread.
//
// A search process that dies (crash, kill, failed start) is noticed: every
// request still waiting gets an "error" reply, and the next request starts a
// fresh process.

#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_process.h"

#include <QCborValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

class QWidget;
class SearchProgressThread;
#include "fluent/info_bar.h"

class Search : public QObject {
    Q_OBJECT
public:
    // `widget`: the main window, parent of the progress bars; its dynamic
    // property "infoBar" holds the current bar (a QObject*).
    explicit Search(QWidget* widget);
    ~Search() override;

    // Starts the search process and the bridge thread. A failure is logged
    // ("start_scan: ...") and emitted as error_msg; it never throws.
    void init_process();
    // Shows a progress bar and queues the request (kind, payload); never
    // waits for the search process.
    void add_data(const QString& kind, const QCborValue& payload);
    void createInfoInfoBar();
    void request_stop();

    // Requests sent whose last reply has not arrived.
    int pending() const { return pending_; }
    ProgressInfoBar* current_bar() const { return bar_; }

    std::shared_ptr<WorkerProcess> main_process;
    std::unique_ptr<SearchProgressThread> progress_thread;
    QWidget* widget;
    std::optional<StopEvent> stop_signal;

    // The text of the "error" reply a request gets when the process died.
    static QString process_gone_text();

signals:
    void output_updated(const QVariantList& reply);
    void error_msg(const QString& message);

private:
    void on_reply(const QVariantList& reply);
    void on_bridge_error(const QString& message);
    void reply_error_later(const QString& text);
    void tear_down();

    std::shared_ptr<QueueSender> input_queue_;
    std::shared_ptr<QueueReceiver> output_queue_;
    int pending_ = 0;
    QPointer<ProgressInfoBar> bar_;
};

#include <QMainWindow>

// Developer window: one button that sends the request ("ocr", "111").
class SearchMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit SearchMainWindow(QWidget* parent = nullptr);
    std::unique_ptr<Search> worker;
};
