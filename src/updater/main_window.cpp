#include "updater/main_window.h"

#include "fluent/labels.h"
#include "fluent/progress.h"
#include "updater/update_thread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

MainWindow::MainWindow(const QString& title, const QString& zip_file, const QString& exe_file,
                       const std::function<void(UpdateThread*)>& configure)
    : QMainWindow(nullptr)
{
    setWindowTitle(title);
    layout = new QVBoxLayout;
    centralWidget_ = new QWidget;
    centralWidget_->setLayout(layout);
    setCentralWidget(centralWidget_);
    resize(500, 100);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint);

    info_bar = new BodyLabel(this);
    // Failure texts name files and come from outside: shown as they are.
    info_bar->setTextFormat(Qt::PlainText);
    info_bar->setWordWrap(true);
    layout->addWidget(info_bar);
    progress_bar = new ProgressBar(this);
    layout->addWidget(progress_bar);
    info_bar->setText(QStringLiteral("正在安装，请稍候..."));

    update_thread = std::make_unique<UpdateThread>(zip_file, exe_file);
    if (configure)
        configure(update_thread.get());
    connect(update_thread.get(), &UpdateThread::update_progress_signal, this, &MainWindow::update_progress_bar);
    connect(update_thread.get(), &UpdateThread::error_signal, this, &MainWindow::print_error);
    connect(update_thread.get(), &UpdateThread::finished, this, &MainWindow::finish_a);
    connect(update_thread.get(), &UpdateThread::waiting_signal, this, &MainWindow::show_wait);
    wait_tick_ = new QTimer(this);
    wait_tick_->setInterval(1000);
    connect(wait_tick_, &QTimer::timeout, this, &MainWindow::show_wait_left);
    update_thread->start();
    // Left to itself a window manager puts a window that names no place
    // anywhere (openbox: the bottom left); the program's windows stand in the
    // middle of the screen, and so does this one.
    QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
    if (on)
        place_centre_at(on->availableGeometry().center());
    show();
}

void MainWindow::place_centre_at(const QPoint& centre)
{
    QRect frame(QPoint(0, 0), frameGeometry().size());
    frame.moveCenter(centre);
    move(frame.topLeft());
}

MainWindow::~MainWindow()
{
    // The worker emits its end as its very last act, so this wait is short;
    // it is bounded all the same.
    if (update_thread && !update_thread->wait(10000))
        std::quick_exit(exit_code() == 0 ? 1 : exit_code());
}

void MainWindow::update_progress_bar(int progress_value)
{
    std::printf("%d\n", progress_value);
    std::fflush(stdout);
    progress_bar->setValue(progress_value);
}

void MainWindow::show_wait(const QString& what, int ms)
{
    waiting_for_ = what;
    wait_ms_ = ms;
    waited_.start();
    if (ms < 0) {
        wait_tick_->stop();
        if (errors_.isEmpty() && !done_)
            info_bar->setText(QStringLiteral("正在安装，请稍候..."));
        return;
    }
    wait_tick_->start();
    show_wait_left();
}

void MainWindow::show_wait_left()
{
    // A failure's reason is never covered by a wait's words.
    if (wait_ms_ < 0 || !errors_.isEmpty() || done_)
        return;
    const qint64 left_ms = std::max<qint64>(0, wait_ms_ - waited_.elapsed());
    info_bar->setText(QStringLiteral("%1（最多再等 %2 秒）...").arg(waiting_for_).arg((left_ms + 999) / 1000));
}

void MainWindow::print_error(const QString& msg)
{
    wait_tick_->stop();
    errors_ << msg;
    info_bar->setText(QStringLiteral("更新失败：") + errors_.join(QLatin1Char('\n')));
}

void MainWindow::finish_a()
{
    done_ = true;
    wait_tick_->stop();
    if (!update_failed()) {
        info_bar->setText(QStringLiteral("更新完成..."));
        QCoreApplication::exit(0);
        return;
    }
    // The reason stays until the user has read it: the window gets its close
    // button, grows to its text, and the end of the program waits for it.
    std::printf("%s\n", qPrintable(info_bar->text()));
    std::fflush(stdout);
    // It grows about its middle, wherever the person has put it.
    const QPoint centre = frameGeometry().center();
    setWindowFlags(windowFlags() | Qt::WindowCloseButtonHint);
    resize(width(), std::max(height(), sizeHint().height()));
    place_centre_at(centre);
    show();
    if (failed_close_ms >= 0)
        QTimer::singleShot(failed_close_ms, this, &QWidget::close);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Nothing stops an apply halfway; once it is done, closing ends the
    // program with the update's outcome.
    if (!done_) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::exit(exit_code());
}
