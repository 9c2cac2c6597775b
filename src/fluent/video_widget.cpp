/*
 * Plays a video in a graphics view with a control bar laid over it. VideoWidget owns the player
 * and the video item and lends the player to its bar. Clicks and slider drags go from the bar to
 * the player, and the player's signals come back to update slider, labels and play icon, so the
 * bar holds no playback state of its own. Entering and leaving the widget fade the bar through one
 * shared animation, with a timer delaying the fade-out. The backend settings must be applied
 * before any multimedia object exists, which the order of VideoWidget's initializers ensures.
 */
#include "fluent/video_widget.h"

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QGraphicsVideoItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace fluent_detail;

void preferFfmpegMediaBackend()
{
#ifndef Q_OS_WIN
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
#endif
}

void preferCpuVideoFrameConversion()
{
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
}

namespace {
// Drops part seconds, treats negative input as 0 and shows hours only from 3600 s on: 59999 ms
// gives "00:59", 3725000 ms gives "1:02:05".
QString formatTime(qint64 ms)
{
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    const QString mm = QStringLiteral("%1").arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
    const QString ss = QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
    return s >= 3600 ? QString::number(s / 3600) + QLatin1Char(':') + mm + QLatin1Char(':') + ss
                     : mm + QLatin1Char(':') + ss;
}
}  // namespace

StandardMediaPlayBar::StandardMediaPlayBar(QWidget* parent)
    : QWidget(parent), skipBackButton(new TransparentToolButton(FluentIcon::SKIP_BACK.icon(), this)),
      playButton(new TransparentToolButton(FluentIcon::PLAY_SOLID.icon(), this)),
      skipForwardButton(new TransparentToolButton(FluentIcon::SKIP_FORWARD.icon(), this)),
      progressSlider(new QSlider(Qt::Horizontal, this)), currentTimeLabel(new QLabel(this)),
      remainTimeLabel(new QLabel(this))
{
    setFixedHeight(72);
    for (TransparentToolButton* b : {skipBackButton, playButton, skipForwardButton}) {
        b->setFixedSize(34, 34);
        b->setIconSize(QSize(16, 16));
    }
    for (QLabel* l : {currentTimeLabel, remainTimeLabel}) {
        l->setTextFormat(Qt::PlainText);
        l->setFont(getFont(12));
    }
    currentTimeLabel->setText(formatTime(0));
    remainTimeLabel->setText(formatTime(0));
    applyThemedStyle(this, [](bool dark) {
        const Tokens& t = tokens(dark);
        // The handle measures 8 + 2 * 4 = 16 px with its border. On a 4 px groove it needs a
        // margin of -(16 - 4) / 2 = -6 to sit centred, and radius 8 makes it a circle.
        return QStringLiteral(
                   "QLabel { color: %1; background: transparent; }"
                   "QSlider::groove:horizontal { height: 4px; background: %2; border-radius: 2px; }"
                   "QSlider::sub-page:horizontal { background: %3; border-radius: 2px; }"
                   "QSlider::handle:horizontal { background: %4; border: 4px solid %3; width: 8px; height: 8px;"
                   " margin: -6px 0px; border-radius: 8px; }")
            .arg(css(t.textSecondary), css(t.controlBorderBottom), css(t.accent), css(t.layerBg));
    });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 6, 12, 6);
    column->setSpacing(2);
    auto* timeRow = new QHBoxLayout;
    timeRow->addWidget(currentTimeLabel);
    timeRow->addWidget(progressSlider, 1);
    timeRow->addWidget(remainTimeLabel);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(skipBackButton);
    buttonRow->addWidget(playButton);
    buttonRow->addWidget(skipForwardButton);
    buttonRow->addStretch(1);
    column->addLayout(timeRow);
    column->addLayout(buttonRow);

    connect(playButton, &QToolButton::clicked, this, &StandardMediaPlayBar::togglePlayState);
    connect(skipBackButton, &QToolButton::clicked, this, [this] { skipBack(10000); });
    connect(skipForwardButton, &QToolButton::clicked, this, [this] { skipForward(30000); });
    // sliderMoved comes only from the user dragging, not from setValue(), so position updates from
    // the player do not turn into seeks.
    connect(progressSlider, &QSlider::sliderMoved, this, [this](int value) {
        if (m_player)
            m_player->setPosition(value);
    });
    repaintOnThemeChange(this);
}

// The bar borrows the player and does not delete it. Until this is called the buttons and the
// slider do nothing.
void StandardMediaPlayBar::setMediaPlayer(QMediaPlayer* player)
{
    m_player = player;
    connect(player, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        // The slider works in int milliseconds; the cap, about 24.8 days, stops a longer value
        // from wrapping.
        progressSlider->setRange(0, int(qMin<qint64>(duration, INT_MAX)));
        refreshTimes();
    });
    connect(player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        // While the user holds the handle, playback must not pull it away from the pointer.
        if (!progressSlider->isSliderDown())
            progressSlider->setValue(int(qMin<qint64>(position, INT_MAX)));
        refreshTimes();
    });
    connect(player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        playButton->setIcon(state == QMediaPlayer::PlayingState ? FluentIcon::PAUSE_BOLD.icon()
                                                                : FluentIcon::PLAY_SOLID.icon());
    });
}

void StandardMediaPlayBar::refreshTimes()
{
    if (!m_player)
        return;
    const qint64 position = m_player->position();
    currentTimeLabel->setText(formatTime(position));
    // The time left counts whole seconds up: 0.7 s before the end of a clip
    // is not "00:00", and at the start the label reads the clip's length
    // (the two labels add up to it).
    const qint64 left = qMax<qint64>(0, m_player->duration() - position);
    // At 4300 ms of a 10000 ms clip, 5700 ms are left: (5700 + 999) / 1000 = 6, so the labels read
    // "00:04" and "00:06".
    remainTimeLabel->setText(formatTime((left + 999) / 1000 * 1000));
}

// Also does the work of skipBack(), which passes a negative step. From 5000 ms, a step of -10000
// gives -5000, which is raised to 0.
void StandardMediaPlayBar::skipForward(int ms)
{
    if (!m_player)
        return;
    qint64 target = m_player->position() + ms;
    // The duration is 0 while unknown; limiting to it then would send every skip to the start.
    if (m_player->duration() > 0)
        target = qMin(target, m_player->duration());
    m_player->setPosition(qMax<qint64>(0, target));
}

void StandardMediaPlayBar::skipBack(int ms)
{
    skipForward(-ms);
}

void StandardMediaPlayBar::play()
{
    if (m_player)
        m_player->play();
}

void StandardMediaPlayBar::pause()
{
    if (m_player)
        m_player->pause();
}

void StandardMediaPlayBar::togglePlayState()
{
    if (!m_player)
        return;
    // Both paused and stopped lead to play().
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    else
        m_player->play();
}

void StandardMediaPlayBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(tokens().menuBorder, 1));
    QColor bg = tokens().menuBg;
    // Slightly translucent (235 of 255), so the video shows faintly through the bar.
    bg.setAlpha(235);
    painter.setBrush(bg);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// The comma expression runs both settings and then yields the new bar. Members are initialized in
// the order the class declares them, so playBar has to stay declared ahead of m_videoItem and
// m_player.
VideoWidget::VideoWidget(QWidget* parent)
    // The backend is chosen before the video item creates the first
    // multimedia object.
    : QGraphicsView(parent),
      playBar((preferFfmpegMediaBackend(), preferCpuVideoFrameConversion(), new StandardMediaPlayBar(this))),
      timer(new QTimer(this)),
      m_scene(new QGraphicsScene(this)), m_videoItem(new QGraphicsVideoItem), m_player(new QMediaPlayer(this)),
      m_barOpacity(new QGraphicsOpacityEffect(playBar)), m_barAnimation(new QPropertyAnimation(m_barOpacity, "opacity", this))
{
    setScene(m_scene);
    // The scene takes ownership of the item, which is why it is created without a parent.
    m_scene->addItem(m_videoItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::black);
    setMouseTracking(true);
    m_player->setVideoOutput(m_videoItem);
    playBar->setMediaPlayer(m_player);

    m_barOpacity->setOpacity(1.0);
    playBar->setGraphicsEffect(m_barOpacity);
    m_barAnimation->setDuration(250);
    // Once started, the timer keeps repeating. The isHover test makes its timeouts do nothing
    // after the pointer has come back, since enterEvent() does not stop it.
    timer->setInterval(3000);
    connect(timer, &QTimer::timeout, this, [this] {
        if (!isHover)
            fadeOutPlayBar();
    });
    // The real frame size becomes known only some time after the source is set, so the fit is
    // redone then.
    connect(m_videoItem, &QGraphicsVideoItem::nativeSizeChanged, this, [this] { fitVideo(); });
}

void VideoWidget::setVideo(const QUrl& url)
{
    m_player->setSource(url);
    fitVideo();
}

QUrl VideoWidget::video() const
{
    return m_player->source();
}

void VideoWidget::play()
{
    m_player->play();
}

void VideoWidget::pause()
{
    m_player->pause();
}

void VideoWidget::stop()
{
    m_player->stop();
}

void VideoWidget::togglePlayState()
{
    playBar->togglePlayState();
}

void VideoWidget::animateBar(qreal to)
{
    m_barAnimation->stop();
    m_barAnimation->setStartValue(m_barOpacity->opacity());
    m_barAnimation->setEndValue(to);
    m_barAnimation->start();
}

void VideoWidget::fadeInPlayBar()
{
    animateBar(1.0);
}

void VideoWidget::fadeOutPlayBar()
{
    animateBar(0.0);
}

void VideoWidget::enterEvent(QEnterEvent* event)
{
    isHover = true;
    fadeInPlayBar();
    QGraphicsView::enterEvent(event);
}

void VideoWidget::leaveEvent(QEvent* event)
{
    isHover = false;
    // Restarts the full three seconds on every exit; the bar stays visible until they have passed.
    timer->start(3000);
    QGraphicsView::leaveEvent(event);
}

void VideoWidget::hideEvent(QHideEvent* event)
{
    // Nothing in this class resumes playback when the widget is shown again.
    m_player->pause();
    QGraphicsView::hideEvent(event);
}

void VideoWidget::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    // Leaves 12 px on each side up to a width of 600: a view 500 wide gives a bar of 476 at x 12,
    // one 1000 wide gives 600 at x 200. The bar is a child widget, not a scene item, so fitVideo()
    // does not scale it.
    const int w = qMin(width() - 24, 600);
    playBar->setGeometry((width() - w) / 2, height() - playBar->height() - 12, w, playBar->height());
    fitVideo();
}

void VideoWidget::wheelEvent(QWheelEvent* event)
{
    // The view never scrolls.
    event->ignore();
}

void VideoWidget::fitVideo()
{
    QSizeF native = m_videoItem->nativeSize();
    // Before the first frame there is no usable size; 16:9 stands in so that fitInView() has a
    // real rectangle to work with.
    if (native.isEmpty())
        native = QSizeF(16, 9);
    m_videoItem->setSize(native);
    // The scene rectangle must follow the item, or the view would centre on the area of an earlier
    // video.
    m_scene->setSceneRect(m_videoItem->boundingRect());
    fitInView(m_videoItem, Qt::KeepAspectRatio);
}
