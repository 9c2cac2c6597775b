#pragma once
// The media player window: one video in the kit's video widget, started at
// the second of the frame a search matched (0 for the start). The window is
// top-level and owned by its opener; closing it pauses the video.
//
// The start second is applied as an absolute position once the media is
// loaded and seekable. A file the media backend cannot open or decode shows
// the backend's error text instead of an empty video.

#include "fluent/video_widget.h"

#include <QTemporaryDir>
#include <QWidget>

#include <memory>

class QLabel;
class QVBoxLayout;

class VideoWidgetMy : public VideoWidget
{
    Q_OBJECT
public:
    explicit VideoWidgetMy(QWidget* parent = nullptr);

    // Plays from `position` seconds as soon as the media allows a jump.
    void play_position(int position);
    // 跳到对应时间: moves to `position` and plays.
    void skip_forward();

    // The start offset in milliseconds.
    qint64 position = 0;
    // True until the start offset has been handed to the player.
    bool start_pending() const { return jump_pending_; }

signals:
    // The start offset was handed to the player.
    void positioned(qint64 position_ms);

protected:
    // 进度条显示时间: the play bar fades out 1000 ms after the pointer left.
    void leaveEvent(QEvent* event) override;

private:
    void try_jump();
    bool jump_pending_ = false;
};

class WindowMediaPlayer : public QWidget
{
    Q_OBJECT
public:
    WindowMediaPlayer(const QString& video_path, int frame_second);

    void video_show();
    // The text shown in place of the video, "" while the video plays.
    QString error_text() const;

    QVBoxLayout* vBoxLayout;
    VideoWidgetMy* videoWidget;
    QLabel* error_label;
    QString video_path;
    int frame_second = 0;

private:
    void show_error(const QString& text);
    // The path the player is given for `path` (see the .cpp).
    QString playable_path(const QString& path);

    // Holds the plain-named link to the video while the window lives.
    std::unique_ptr<QTemporaryDir> link_dir_;
};
