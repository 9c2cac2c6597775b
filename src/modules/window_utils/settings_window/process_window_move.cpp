#include "process_window_move.h"

#include "move_files_thread.h"

#include "modules/libs/ui/background_jobs.h"

#include "fluent/style_sheet.h"

#include <QCloseEvent>
#include <QProgressBar>

ProcessWindowMove::ProcessWindowMove(const relocation::Plan& plan, QWidget* parent)
    : QDialog(parent), src_folder(plan.old_root), dst_folder(plan.new_root), plan_(plan)
{
    setupUi(this);
    setFixedSize(size());
    progressBar->setValue(0);
    // The form carries no colours of its own: the dialog follows the theme
    // instead of standing light inside the dark program.
    StyleSheet::DIALOG.apply(this);
}

void ProcessWindowMove::show()
{
    QDialog::show();
    setWindowTitle(QStringLiteral("文件搬运中..."));
    _on_task_finished();
}

void ProcessWindowMove::_on_task_finished()
{
    auto* mover = new MoveFilesThread(plan_);
    move_thread = mover;
    connect(mover, &MoveFilesThread::valueChanged, this, &ProcessWindowMove::update_value);
    connect(mover, &MoveFilesThread::moveFinished, this,
            [this](bool ok, int failed, const QString& error, const QStringList& files) {
                running_ = false;
                set_title(QStringLiteral("完成"));
                emit moveFinished(ok, failed, error, files);
            });
    running_ = true;
    emit moverCreated(mover);
    // Relocation has no stop: a half move is undone only by the journal at
    // the next start, so shutdown waits for it.
    BackgroundJobs::instance().adopt_thread(mover, QString::fromLatin1(MoveFilesThread::kJobKey));
    mover->start();
}

void ProcessWindowMove::update_value(int count, int max_count)
{
    // The maximum first: a bar refuses a value above its current maximum.
    if (progressBar->maximum() != max_count)
        progressBar->setMaximum(max_count);
    progressBar->setValue(count);
}

void ProcessWindowMove::set_title(const QString& title)
{
    setWindowTitle(title);
    close();
}

void ProcessWindowMove::set_max_value(int max_value)
{
    progressBar->setMaximum(max_value);
}

// While the move runs a close only hides the window: deleting it (it is
// deleted on close) would leave nothing to take the move's last reports.
void ProcessWindowMove::closeEvent(QCloseEvent* event)
{
    if (running_) {
        event->ignore();
        hide();
        return;
    }
    QDialog::closeEvent(event);
}

void ProcessWindowMove::reject()
{
    if (running_)
        hide();
    else
        QDialog::reject();
}
