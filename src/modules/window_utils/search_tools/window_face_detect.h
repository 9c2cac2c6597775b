#pragma once
// The face sorting tool: every picture of a folder tree in which a face is
// found is copied or moved into an output folder.
//
// The window collects the user's choices; FaceDetectionThread does the rest
// off the GUI thread: it walks the input tree (no links, not into the output
// folder), loads the face model, and examines the pictures one by one. It
// reports the share of pictures done, each picture's name, and at the end
// 100 with "人脸检测完成" (followed by the number of pictures that could not
// be read or placed, when there were any). A picture is never placed over an
// existing file: "name (n).ext" is taken instead.
//
// The worker belongs to BackgroundJobs; closing or replacing the window asks
// it to stop, which it sees between pictures (and, while it collects them,
// between directory entries). Pictures are opened, copied and moved by their
// paths as the file system has them, names that are not text included.

#include "modules/forms/face_detect_form.h"

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <optional>

class FaceDetectionThread : public QThread
{
    Q_OBJECT
public:
    // `image_paths` are examined as given; with `input_folder` set, the
    // pictures of that tree are collected first (on this thread).
    FaceDetectionThread(const QStringList& image_paths, bool move_files, const QString& output_folder);
    static FaceDetectionThread* for_folder(const QString& input_folder, bool move_files, const QString& output_folder);

    // The face model's path (the program's, relative to the working folder).
    QString model_path;
    QStringList image_paths;
    bool move_files = false;
    QString output_folder;
    QString input_folder;

    // Counts of the last run.
    int skipped = 0;
    int placed = 0;

signals:
    void progress_updated(int percent);
    void progress_label(const QString& text);
    // The walk's running count of pictures found.
    void images_found(int count);
    // The run could not start or go on (no model, a walk error, no pictures).
    void failed(const QString& text);

protected:
    void run() override;
};

class FaceDetectWindow : public QDialog, public Ui_FaceDetect
{
    Q_OBJECT
public:
    explicit FaceDetectWindow(QWidget* parent = nullptr);
    // Asks a running worker to stop; never waits for it.
    ~FaceDetectWindow() override;

    void select_input_output_folder(bool is_input_folder);
    void start_rec();
    void update_progress(int value);
    void update_progress_label(const QString& value);

    QPointer<FaceDetectionThread> face_detection_thread;
    std::optional<QPoint> m_Position;
    std::optional<bool> m_flag;

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void on_worker_finished();
    void stop_worker();
};
