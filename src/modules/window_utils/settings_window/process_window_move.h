#pragma once
// The progress window of a data-root relocation: one bar, titled
// "文件搬运中..." while the files move and "完成" when they are done, when it
// closes itself. Closing it while the move runs (its close button, Esc) only
// hides it: the move goes on, its reports and its end still reach the hidden
// window, which then goes for good. The mover itself belongs to
// BackgroundJobs: this window only shows it.

#include "data_relocation.h"

#include "modules/forms/progress_bar_form.h"

#include <QDialog>
#include <QPointer>

class MoveFilesThread;

class ProcessWindowMove : public QDialog, public Ui_Progress
{
    Q_OBJECT
public:
    explicit ProcessWindowMove(const relocation::Plan& plan, QWidget* parent = nullptr);

    // Shows the window and starts the move.
    void show();
    bool running() const { return running_; }

    void update_value(int count, int max_count);
    void set_title(const QString& title);
    void set_max_value(int max_value);

    QString src_folder;
    QString dst_folder;
    QPointer<MoveFilesThread> move_thread;

signals:
    // The mover is made and about to start: a receiver connects to it here
    // without missing a report, and it outlives this window.
    void moverCreated(MoveFilesThread* mover);
    // Relayed from the mover, once.
    void moveFinished(bool ok, int failed, const QString& error, const QStringList& failed_files);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void _on_task_finished();
    relocation::Plan plan_;
    bool running_ = false;
};
