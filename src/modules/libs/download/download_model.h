#pragma once
// The model-download dialog: fetches missing model files one after another
// on a DownloadThread and shows the overall percent on its progress button.
//
//     auto* dialog = DownloadModel::for_models(QStringLiteral("人脸识别"), {"FaceRec.onnx"});
//     connect(dialog, &DownloadModel::download_success, ...);
//     dialog->setWindowModality(Qt::ApplicationModal);
//     dialog->show();                 // the user presses "下载并安装"
//     dialog->onButtonClicked();      // or start at once
//
// One writer per file: a start whose files are all being downloaded by
// another dialog raises that dialog and closes this one. Otherwise the run
// follows the downloads already writing files of its list (whichever dialog
// started them, or none left) and fetches the rest itself; it ends when all
// of them have ended, and it succeeds only when every file of its own list
// was fetched and verified by one of those downloads (and is still in
// place): a file of that name that another program put there meanwhile, or
// one whose download failed, is no success of this run. A run that ends
// with files missing fails, naming them. A download thread belongs to BackgroundJobs
// ("download:<its first file>"), never to the dialog, so replacing or
// deleting the dialog leaves no thread behind, and shutdown stops it.
//
// Closing the dialog hides it and lets the download go on (its success still
// reaches `download_success`), unless set_cancel_on_close(true): then the
// close cancels the downloads this dialog started (or took over from a
// dialog that is gone) and the caller goes on without the files.
// With no model host configured (model_source.h) the dialog says so, names
// the folder (or the folders) for placing the files by hand and offers no
// download; every opener goes through for_models or for_files, so they all
// say it alike. An empty list (nothing is missing) is not that case: a
// start reports success at once.

#include "modules/forms/download_model_form.h"
#include "modules/libs/download/download_thread.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QStringList>

class DownloadModel : public QDialog, public Ui_DownloadModel {
    Q_OBJECT
public:
    // `file_path` empty: the model folder ("model" in the program folder).
    DownloadModel(const QString& model_name, const QStringList& urls, const QString& file_path = {},
                  QWidget* parent = nullptr);
    // The dialog for model files by name, addressed on the model host's
    // folder of the picture models.
    static DownloadModel* for_models(const QString& model_name, const QStringList& file_names,
                                     const QString& file_path = {});
    // The dialog for the model files `file_names`, fetched from `urls` (one
    // address per name, in order). Without a model host the addresses are
    // empty: the dialog then names the files and the folder to put them in,
    // and its button stays disabled.
    static DownloadModel* for_models(const QString& model_name, const QStringList& file_names,
                                     const QStringList& urls, const QString& file_path);
    // The same for files that go to folders of their own: `targets` holds
    // the absolute path of each file (one per name, in order), which the
    // download writes and which the words without a model host name.
    static DownloadModel* for_files(const QString& model_name, const QStringList& file_names,
                                    const QStringList& urls, const QStringList& targets);

    // The dialog that is downloading any of these files now, or null.
    static DownloadModel* running_dialog(const QStringList& target_paths);

    void set_cancel_on_close(bool cancel) { cancel_on_close_ = cancel; }
    // False when files are missing and there is nowhere to download them
    // from (no model host).
    bool has_source() const { return !no_source_; }
    QStringList target_paths() const;

    const QStringList urls;
    const QString file_path;  // where the files go, unless each has its own target
    // How each file is fetched: the bounds of the update package's download
    // (a host that stalls or trickles ends the run with its reason) and the
    // largest model file.
    DownloadOptions download_options = default_download_options();
    static DownloadOptions default_download_options();
    // The download of the last run: the one it started, else the first it
    // follows.
    QPointer<DownloadThread> download_thread;
    bool m_flag = false;
    QPoint m_Position;

public slots:
    void onButtonClicked();
    void reject() override;

signals:
    void download_success();
    // A run failed (its readable text); not emitted for a cancelled run.
    void download_failed(const QString& message);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // The download thread's reports (not slots: connectSlotsByName of the
    // form must not take them for handlers of its widgets).
    void set_progress(int value);
    void on_download_finished();
    void print_error(const QString& msg);
    // Makes `thread` part of the run: its files' progress and its end.
    void follow(DownloadThread* thread);
    bool is_ours(const DownloadThread* thread) const;
    void on_run_ended(const DownloadThread* thread);
    // The percent of the whole list: each file an equal share.
    void show_percent();
    // The downloads: each address into its own target, or into `file_path`
    // under the name that ends the address.
    QList<DownloadItem> all_items() const;
    // Those of them this run fetches itself: the files no other download
    // writes.
    QList<DownloadItem> items() const;
    void show_no_source(const QStringList& file_names, const QStringList& targets);
    void show_tooltip(const QString& state, const QString& title, const QString& content);

    // A download the run waits for.
    struct Run {
        QPointer<DownloadThread> thread;
        const DownloadThread* id = nullptr;
        // Started by this dialog, or taken over from one that is gone.
        bool ours = false;
    };

    bool cancel_on_close_ = false;
    bool no_source_ = false;
    QStringList targets_;  // one absolute path per address; empty: into `file_path`
    QStringList followed_; // files of the list that other downloads write in this run
    QList<Run> runs_;
    QStringList run_paths_;  // target_paths() as the run began: every progress report adds them up
    QHash<QString, double> parts_;  // share of each file done (0..1)
    QStringList run_errors_;
    QSet<QString> verified_;  // files of this run's downloads that landed verified
    bool run_cancelled_ = false;
    int shown_percent_ = -1;
};
