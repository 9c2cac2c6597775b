#pragma once
// The picture window: one picture of a list at a time in a zoomable view,
// with buttons that step to the previous and next picture (no wrap-around).
//
// Opening a picture checks at once that its file opens (the caller hears of
// a failure then and there), then decodes it off the GUI thread with a busy
// cursor; a newer request makes an older result stale, and it is dropped.
// While a picture is on view its neighbours in the list are decoded ahead,
// so a step usually finds its picture ready (a file changed since is read
// again).
// The list and position only move to a picture that opened: after a failed
// load they stay on the last good one; the window shows no picture and says
// what failed, and the next step the same way goes past the failed picture.

#include "modules/forms/window_image_viewer_form.h"

#include <QDialog>
#include <QHash>
#include <QImage>
#include <QMetaType>
#include <QStringList>


class QtImageViewer;
class QVBoxLayout;

// Which file, in which state: a picture read ahead is shown only while its
// name still leads to the file that was decoded, unchanged.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// A picture decoded for the window, or why it could not be.
struct DecodedPicture {
    QImage image;
    QString error;
    FileStamp file;  // of the file decoded (none when it did not open)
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
    // keeps its list and position and shows no picture.
    bool set_paths(const QStringList& path_list, QString* error = nullptr);
    // (Re)loads the picture at `at`. False with `error` when its file does not open.
    bool set_image(QString* error = nullptr);
    void loadPreviousImage();
    void loadNextImage();

    // True until the picture asked for last is on view (or has failed).
    bool is_loading() const { return !wanted_.isEmpty(); }

    // "" when the picture file opens: it exists, can be read and, for the
    // formats read without the outside converter, has a picture header of
    // its format. Quick: nothing is decoded.
    static QString check_picture(const QString& path);
    // The picture as the window shows it: read through the picture reader
    // (bounded to 2048 x 2048, larger pictures bounded again), as an opaque
    // 32-bit picture. Runs on any thread.
    static DecodedPicture decode_picture(const QString& path);
    // The bar at the top of `over` that says the picture `path` did not
    // open, and why: the window's own, and its opener's when the window
    // does not take the picture.
    static void show_not_opened(QWidget* over, const QString& path, const QString& reason);

    QStringList path_list;
    int at = 0;
    QtImageViewer* viewer = nullptr;
    QVBoxLayout* viewerLayout = nullptr;

signals:
    // A load ended: the picture is on view, or it failed (the window, when
    // open, shows why).
    void picture_shown(const QString& path);
    void picture_failed(const QString& path, const QString& error);

private:
    // Steps to `index` if its picture opens; reports a failure in the window.
    void step_to(int index);
    void start_load(const QString& path);
    // Starts decoding `path` unless that is under way or done already.
    void launch(const QString& path);
    void decoded(const QString& path, quint64 token, const DecodedPicture& picture);
    void deliver(const QString& path);
    // Reads the pictures around the one on view ahead of the buttons.
    void read_ahead();
    void show_failure(const QString& path, const QString& error);
    // The picture on view goes: a picture that did not open is shown as
    // none, with the bar that says why, never over the one before it;
    // `retitle`: a window on view takes the name of `path`, which its
    // opener asked for.
    void show_none(const QString& path, bool retitle);

    // A picture decoded, or being decoded, ahead of its showing.
    struct Decode {
        quint64 token = 0;
        bool done = false;
        DecodedPicture picture;
    };
    QHash<QString, Decode> decodes_;
    quint64 next_token_ = 0;
    // The picture asked for last, until it is on view; "" when none is.
    QString wanted_;
    // +1 after a step forward, -1 after a step back.
    int direction_ = 1;
    // The list and position of the picture on view.
    QStringList good_list_;
    int good_at_ = 0;
    // Whether the load under way was asked for through set_paths or
    // set_image, whose caller reports its failure (picture_failed); a
    // failed step is logged here.
    bool caller_reports_ = false;
    // The picture of the list on view that failed last, so that the next
    // step in its direction goes past it; -1 when none did.
    int failed_at_ = -1;

    static constexpr int kMaxDecodes = 4;
};
