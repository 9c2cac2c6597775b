#pragma once
// The updater's one window: a state line above a progress bar. It makes and
// starts the worker and shows what the worker reports. A good update ends the
// program at once; a failed one keeps its reason on screen, offers a close
// button, and the program ends with a non-zero status when it is closed.

#include <QElapsedTimer>
#include <QMainWindow>

#include <memory>

class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;
class UpdateThread;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // `configure` may adjust the worker (installation folder, pid, pauses)
    // before it starts.
    MainWindow(const QString& title, const QString& zip_file, const QString& exe_file,
               const std::function<void(UpdateThread*)>& configure = {});
    ~MainWindow() override;

    QWidget* centralWidget_ = nullptr;
    QVBoxLayout* layout = nullptr;
    QLabel* info_bar = nullptr;
    QProgressBar* progress_bar = nullptr;
    std::unique_ptr<UpdateThread> update_thread;

    // After a failure the window closes by itself after this many
    // milliseconds (-1: only the user closes it).
    int failed_close_ms = -1;

    bool work_done() const { return done_; }
    bool update_failed() const { return !errors_.isEmpty(); }
    // The status the program ends with: 0 for a good update, 1 otherwise.
    int exit_code() const { return update_failed() ? 1 : 0; }

public slots:
    void print_error(const QString& msg);
    void finish_a();
    void update_progress_bar(int progress_value);
    // What the worker waits for, counted down each second beside it.
    void show_wait(const QString& what, int ms);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_wait_left();
    // Moves the window (its frame, as far as it is known) so that its middle is `centre`.
    void place_centre_at(const QPoint& centre);

    QStringList errors_;
    bool done_ = false;
    QString waiting_for_;
    int wait_ms_ = -1;
    QElapsedTimer waited_;
    QTimer* wait_tick_ = nullptr;
};
