/*
 * Builds the files, thumbnails and hit records that a grid item is made from. SetUp() points the
 * thumbnail setting into the test's own work folder and creates the library folder. index() and
 * hit() then share kFolderId and folder, so a thumbnail is written under the same folder id and
 * path that the hit record carries. Set a picture's file time before calling index() if the record
 * should agree with it.
 */
#pragma once
// What the result-grid tests share: a fresh working folder with its own
// thumbnail folder, pictures and videos made on the spot, thumbnails written
// the way the save process writes them, and hits.

#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/settings/setting_change_value.h"
#include "temp_workdir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QVariantMap>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

namespace gridtest {

inline QImage solid(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

inline QString save_picture(const QString& path, const QImage& image, const char* format = nullptr)
{
    // The parent folders are created first because QImage::save() does not create them. A null
    // format lets Qt pick one from the file suffix.
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_TRUE(image.save(path, format)) << path.toStdString();
    return path;
}

// An MJPG video at 10 frames a second; second i is colours[i].
inline QString save_video(const QString& path, int w, int h, std::initializer_list<QColor> colours)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(w, h));
    for (const QColor& c : colours) {
        // OpenCV stores pixels as blue, green, red, so the channels are passed in that order.
        const cv::Mat frame(h, w, CV_8UC3, cv::Scalar(c.blue(), c.green(), c.red()));
        // Ten frames at 10 frames a second fill one second: with three colours, the third covers
        // frames 20 to 29, which is second 2.
        for (int i = 0; i < 10; ++i)
            writer.write(frame);
    }
    writer.release();
    return path;
}

inline void set_mtime(const QString& file, const QDateTime& when)
{
    QFile f(file);
    // ReadWrite keeps the contents, where WriteOnly alone would truncate the file. ASSERT_TRUE
    // needs a void function and leaves only this helper, so the calling test runs on after a
    // failure.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

inline bool near(QColor a, QColor b, int tolerance = 40)
{
    // Each channel is compared by itself, alpha included, so a transparent pixel does not match an
    // opaque one of the same colour. The slack absorbs JPEG and video loss.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

class GridTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        SettingChangeValueFactory::create_setting_change_value().set_value(
            "thumbnail_folder", work.file(QStringLiteral("thumbs")).toStdString());
        folder = work.file(QStringLiteral("图库"));
        QDir().mkpath(folder);
    }

    // The thumbnail the save process writes for `file`, carrying its record.
    QString index(const QString& file, const Json& extra = Json::object(), QColor colour = Qt::darkCyan)
    {
        // Without extra this is the record of a file read without error. Keys in extra replace
        // these, which is how a test stores an error text in file_info.
        Json data = {{"file_info", nullptr}, {"coord", "[]"}, {"file_path", file.toStdString()}};
        data.update(extra);
        const QByteArray block = make_exif_dict(QImage(file), data);
        const QString thumb = get_thumbnail_path(kFolderId, folder, file);
        // The thumbnail is a flat colour unrelated to the picture, so a tile's colour tells
        // whether it was drawn from the thumbnail or from the file.
        EXPECT_TRUE(save_jpeg_with_exif(solid(200, 150, colour), thumb, block));
        return thumb;
    }

    QVariantMap hit(const QString& file, QVariant score = {}, QVariant frame_second = {}) const
    {
        QVariantMap h{{QStringLiteral("path"), file},
                      {QStringLiteral("folder_path"), folder},
                      {QStringLiteral("folder_id"), kFolderId}};
        // An invalid QVariant leaves the key out altogether instead of storing a null, so a hit
        // without a score has no score key.
        if (score.isValid())
            h.insert(QStringLiteral("score"), score);
        if (frame_second.isValid())
            h.insert(QStringLiteral("frame_second"), frame_second);
        return h;
    }

    // `count` small pictures in the library folder, their hits.
    QVariantList pictures(int count, const QString& prefix = QStringLiteral("p"), bool indexed = false)
    {
        QVariantList hits;
        // Steps of 37 degrees share no factor with 360, so hues repeat only after 360 pictures;
        // number 10 wraps from 370 to 10.
        for (int i = 0; i < count; ++i) {
            const QString file = save_picture(folder + QStringLiteral("/%1%2.png").arg(prefix).arg(i),
                                              solid(40, 30, QColor::fromHsv((i * 37) % 360, 200, 220)));
            if (indexed)
                index(file);
            hits.append(hit(file));
        }
        return hits;
    }

    static constexpr qint64 kFolderId = 4;
    QString folder;
};

}  // namespace gridtest
