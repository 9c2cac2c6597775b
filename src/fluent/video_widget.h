#pragma once
// Video widget on Qt Multimedia: a graphics view that shows the video item
// of its own QMediaPlayer (no audio output is attached, so no audio device
// is needed), with a play bar laid over the bottom of the video.
//
// The play bar fades in while the pointer is over the widget (isHover);
// the repeating hide timer `timer` fades it out on a timeout while the
// pointer is away. leaveEvent() starts the timer with 3000 ms; subclasses
// may override it. Hiding the widget pauses the player.

#include <QGraphicsView>
#include <QUrl>

class QGraphicsOpacityEffect;
class QGraphicsVideoItem;
class QLabel;
class QMediaPlayer;
class QPropertyAnimation;
class QSlider;
#include <QTimer>
class TransparentToolButton;

// Off Windows, chooses Qt's FFmpeg media backend unless QT_MEDIA_BACKEND is
// already set: Qt 6.4's GStreamer backend crashes while building a player
// when the GStreamer playback plugins are not installed. Takes effect only
// before the first multimedia object of the process; VideoWidget calls it.
void preferFfmpegMediaBackend();

// Has Qt convert video frames to pictures on the CPU. Qt 6.4 otherwise
// converts them through OpenGL on the GUI thread; without a graphics card
// (a virtual machine, a remote desktop, Xvfb) that is Mesa's software
// renderer, whose start on the first frame froze the window for 0.5-3 s
// while the video area stayed black, and each later frame cost several
// times the CPU conversion. The widgets paint on the CPU anyway: with a card
// only the conversion itself would have been quicker. Sets
// Qt::AA_ForceRasterWidgets, which Qt reads when it converts the first frame
// (the program has no OpenGL widgets). VideoWidget calls it.
void preferCpuVideoFrameConversion();

class StandardMediaPlayBar : public QWidget
{
    Q_OBJECT
public:
    explicit StandardMediaPlayBar(QWidget* parent = nullptr);

    void setMediaPlayer(QMediaPlayer* player);
    QMediaPlayer* player() const { return m_player; }

    // Moves the position by `ms` milliseconds from the current one, kept
    // within the media's length once that is known.
    void skipForward(int ms);
    void skipBack(int ms);

    TransparentToolButton* skipBackButton;
    TransparentToolButton* playButton;
    TransparentToolButton* skipForwardButton;
    QSlider* progressSlider;
    QLabel* currentTimeLabel;
    QLabel* remainTimeLabel;

public slots:
    void play();
    void pause();
    void togglePlayState();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshTimes();
    QMediaPlayer* m_player = nullptr;
};

class VideoWidget : public QGraphicsView
{
    Q_OBJECT
public:
    explicit VideoWidget(QWidget* parent = nullptr);

    // Sets the media source and fits the video to the view, aspect ratio kept.
    void setVideo(const QUrl& url);
    QUrl video() const;
    QMediaPlayer* player() const { return m_player; }

    StandardMediaPlayBar* playBar;
    bool isHover = false;
    QTimer* timer;

public slots:
    void play();
    void pause();
    void stop();
    void togglePlayState();
    void fadeInPlayBar();
    void fadeOutPlayBar();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void fitVideo();
    void animateBar(qreal to);

    QGraphicsScene* m_scene;
    QGraphicsVideoItem* m_videoItem;
    QMediaPlayer* m_player;
    QGraphicsOpacityEffect* m_barOpacity;
    QPropertyAnimation* m_barAnimation;
};
