#pragma once
// The updater's one window: a state line above a progress bar. It makes and
// starts the worker and shows what the worker reports; the end of the
// worker's work ends the program.

#include <QMainWindow>

#include <memory>

class QLabel;
class QProgressBar;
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

public slots:
    void print_error(const QString& msg);
    void finish_a();
    void update_progress_bar(int progress_value);
};
