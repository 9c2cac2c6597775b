#pragma once
// Small fixtures of the thumbnail tests: pictures and videos made on the spot.

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <QProcess>
#include <QStandardPaths>

#include <initializer_list>

namespace thumbtest {

// A solid picture in a format only the outside converter reads (PSD, …),
// written by ImageMagick; empty when ImageMagick is missing.
inline QString save_with_converter(const QString& path, int w, int h, const char* colour, const char* format)
{
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    if (convert.isEmpty())
        return {};
    QDir().mkpath(QFileInfo(path).absolutePath());
    QProcess p;
    p.start(convert, {QStringLiteral("-size"), QStringLiteral("%1x%2").arg(w).arg(h),
                      QStringLiteral("xc:") + QLatin1String(colour), QLatin1String(format) + QLatin1Char(':') + path});
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return ok ? path : QString();
}

inline QImage solid(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB888)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

inline QString save_picture(const QString& path, const QImage& image, const char* format = nullptr)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    image.save(path, format);
    return path;
}

// An MJPG video of `w` x `h` at 10 frames a second; second i is filled with
// colours[i] (RGB).
inline QString save_video(const QString& path, int w, int h, std::initializer_list<QColor> colours)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(w, h));
    for (const QColor& c : colours) {
        const cv::Mat frame(h, w, CV_8UC3, cv::Scalar(c.blue(), c.green(), c.red()));
        for (int i = 0; i < 10; ++i)
            writer.write(frame);
    }
    writer.release();
    return path;
}

// Whether two colours are within `tolerance` on every channel (lossy codecs).
inline bool near(QColor a, QColor b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

} // namespace thumbtest
