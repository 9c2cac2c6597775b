/*
 * Plays one video in its own window, starting at a given second. The constructor builds the
 * widgets, connects the player's error signals and then calls video_show, which sets the file and
 * requests the start position. VideoWidgetMy holds that position as a pending jump until the
 * player can carry it out. On an error a label takes the video's place.
 */
#include "modules/window_utils/media_player/window_media_player.h"

#include "fluent/theme.h"
#include "modules/libs/log/logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QLabel>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

VideoWidgetMy::VideoWidgetMy(QWidget* parent) : VideoWidget(parent)
{
    position = 0;
    // Loading and seekability can change in either order, so both signals retry the pending jump.
    connect(player(), &QMediaPlayer::mediaStatusChanged, this, [this] { try_jump(); });
    connect(player(), &QMediaPlayer::seekableChanged, this, [this] { try_jump(); });
}

void VideoWidgetMy::play_position(int position_s)
{
    // Seconds become milliseconds; widening first keeps a large value such as 3000000 from
    // overflowing an int.
    position = qint64(position_s) * 1000;
    jump_pending_ = true;
    try_jump();
}

void VideoWidgetMy::try_jump()
{
    if (!jump_pending_)
        return;
    const QMediaPlayer::MediaStatus status = player()->mediaStatus();
    const bool loaded = status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia
                        || status == QMediaPlayer::BufferedMedia;
    if (!loaded)
        return;
    // A start at 0 needs no seek, so it does not wait for a seekable file.
    if (position > 0 && !player()->isSeekable())
        return;  // the jump waits for seekableChanged
    skip_forward();
}

void VideoWidgetMy::skip_forward()
{
    // Cleared before the player is touched: status changes raised by the calls below lead back
    // into try_jump, which would otherwise jump again.
    jump_pending_ = false;
    // An absolute position: where the player happens to be after loading
    // does not shift the start.
    player()->setPosition(position);
    play();
    emit positioned(position);
}

void VideoWidgetMy::leaveEvent(QEvent*)
{
    isHover = false;
    timer->start(1000);
}

WindowMediaPlayer::WindowMediaPlayer(const QString& video_path, int frame_second)
    : QWidget(nullptr), video_path(video_path), frame_second(frame_second)
{
    // Comes before VideoWidgetMy is built, since Qt Multimedia settles on its backend when it is
    // first used.
    preferFfmpegMediaBackend();
    setTheme(Theme::DARK);
    vBoxLayout = new QVBoxLayout(this);
    videoWidget = new VideoWidgetMy(this);
    error_label = new QLabel(this);
    // Error texts are shown literally, never read as markup.
    error_label->setTextFormat(Qt::PlainText);
    error_label->setWordWrap(true);
    error_label->setAlignment(Qt::AlignCenter);
    error_label->setStyleSheet(
        QStringLiteral("QLabel { background-color: rgb(32, 32, 32); color: rgb(255, 255, 255); font-size: 15px; "
                       "padding: 24px; }"));
    error_label->hide();
    setWindowTitle(QFileInfo(video_path).fileName());
    // Connected before video_show, so an error raised while the file is being set is shown too.
    connect(videoWidget->player(), &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& text) { show_error(text); });
    connect(videoWidget->player(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia)
            show_error(videoWidget->player()->errorString());
    });
    video_show();
}

namespace {

// Qt 6.4's FFmpeg backend hands the media URL to FFmpeg percent-encoded, so
// a file whose name holds anything beyond plain ASCII (a Chinese name) does
// not open. Such a file is played through a link with a plain name.
bool needs_plain_name(const QString& path)
{
    // "/v/clip_01.mp4" passes, while "/v/a#b.mp4" needs the link.
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                           || u == u'/' || u == u'.' || u == u'_' || u == u'-' || u == u' ';
        if (!plain)
            return true;
    }
    return false;
}

}  // namespace

QString WindowMediaPlayer::playable_path(const QString& path)
{
    if (!needs_plain_name(path))
        return path;
    // The directory is held in a member because QTemporaryDir deletes its folder, and the link in
    // it, when destroyed.
    link_dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-video-XXXXXX"));
    if (!link_dir_->isValid())
        return path;
    const QString suffix = QFileInfo(path).suffix().toLower();
    // A suffix with other characters is left out, as it would make the link's name unsuitable
    // again.
    const QString link = link_dir_->filePath(needs_plain_name(suffix) ? QStringLiteral("video")
                                                                      : QStringLiteral("video.") + suffix);
    // When no link can be made the original path is tried, and a failure to open it reaches
    // show_error.
    return QFile::link(path, link) ? link : path;
}

void WindowMediaPlayer::video_show()
{
    // The path is made absolute first, because a relative link target would be resolved from the
    // temporary folder.
    const QUrl url = QUrl::fromLocalFile(playable_path(QDir::current().absoluteFilePath(video_path)));
    videoWidget->setVideo(url);
    videoWidget->play();
    videoWidget->pause();
    // Must follow pause(): it may start playback at once, and a later pause would stop it.
    videoWidget->play_position(frame_second);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->addWidget(videoWidget);
    vBoxLayout->addWidget(error_label);
    resize(800, 450);
    videoWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QString WindowMediaPlayer::error_text() const
{
    // isHidden rather than isVisible: a label shown inside a window not yet on screen is not
    // visible, but its error already counts.
    return error_label->isHidden() ? QString() : error_label->text();
}

void WindowMediaPlayer::show_error(const QString& text)
{
    const QString reason = text.isEmpty() ? QStringLiteral("文件无法打开或格式不受支持") : text;
    logger().error(QStringLiteral("WindowMediaPlayer: ") + video_path + QStringLiteral(": ") + reason);
    error_label->setText(QStringLiteral("无法播放此视频\n") + reason);
    videoWidget->hide();
    error_label->show();
}
