#pragma once
// The picture window: one picture of a list at a time in a zoomable view,
// with buttons that step to the previous and next picture (no wrap-around).
//
// Opening a picture checks at once that its file opens (the caller hears of
// a failure then and there), then decodes it off the GUI thread with a busy
// cursor; a newer request makes an older result stale, and it is dropped.
// The list and position only move to a picture that opened: after a failed
// load they stay on the last good one, and the window says what failed.

#include "modules/forms/window_image_viewer_form.h"

#include <QDialog>
#include <QImage>
#include <QMetaType>
#include <QStringList>

#include <optional>

class QtImageViewer;
class QVBoxLayout;

// A picture decoded for the window, or why it could not be.
struct DecodedPicture {
    QImage image;
    QString error;
};
Q_DECLARE_METATYPE(DecodedPicture)

class WindowImageViewer : public QDialog, public Ui_WindowImageView
{
    Q_OBJECT
public:
    explicit WindowImageViewer(QWidget* parent = nullptr);
    ~WindowImageViewer() override;

    // Shows the first picture of the list. False, with the reason in `error`,
    // when the list is empty or its first file does not open; the window then
    // keeps its list, position and picture.
    bool set_paths(const QStringList& path_list, QString* error = nullptr);
    // (Re)loads the picture at `at`. False with `error` when its file does not open.
    bool set_image(QString* error = nullptr);
    void loadPreviousImage();
    void loadNextImage();

    // True while a picture is being decoded.
    bool is_loading() const { return running_; }

    // "" when the picture file opens: it exists, can be read and, for the
    // formats read without the outside converter, has a picture header of
    // its format. Quick: nothing is decoded.
    static QString check_picture(const QString& path);
    // The picture as the window shows it: read through the picture reader
    // (bounded to 2048 x 2048, larger pictures bounded again), as an opaque
    // 32-bit picture. Runs on any thread.
    static DecodedPicture decode_picture(const QString& path);

    QStringList path_list;
    int at = 0;
    QtImageViewer* viewer = nullptr;
    QVBoxLayout* viewerLayout = nullptr;

signals:
    // A load ended: the picture is on view, or it failed and the window shows why.
    void picture_shown(const QString& path);
    void picture_failed(const QString& path, const QString& error);

private:
    // Steps to `index` if its picture opens; reports a failure in the window.
    void step_to(int index);
    void start_load(const QString& path);
    void launch(quint64 generation, const QString& path);
    void load_finished(quint64 generation, const QString& path, const DecodedPicture& picture);
    void show_failure(const QString& path, const QString& error);

    quint64 generation_ = 0;
    bool running_ = false;
    struct Pending {
        quint64 generation;
        QString path;
    };
    std::optional<Pending> pending_;
    // The list and position of the picture on view.
    QStringList good_list_;
    int good_at_ = 0;
};
