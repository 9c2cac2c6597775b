#pragma once
// The batch record of the picture loader and the video batches. On a queue it
// is a CBOR map with its keys in the order below; pictures travel as RGB
// attachments, bit for bit.

#include "modules/workers/worker_message.h"

#include <QImage>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

class PictureArena;

struct BatchData {
    bool done = false;
    std::optional<bool> save;            // last record of a video only
    QString file_type = QStringLiteral("image");
    std::optional<double> total_seconds; // video records (not the open failure)
    QStringList img_paths;
    QList<QImage> batch;                 // RGB888
    std::optional<QList<double>> frame_seconds; // video records
    QList<QPair<QString, QString>> errors; // path -> error text, in failure order
    QString bug;

    // Sets the error of a path; a later failure of the same path replaces the
    // text in place.
    void set_error(const QString& path, const QString& text);
    QString error_for(const QString& path) const;
};

// The final record of a loader: done, nothing in it.
BatchData final_batch_record(const QString& file_type);

// The message points into the record's pictures: send it while they live.
// With an `arena` (a loader process) the pictures are written into one of
// its free slots, named in the record, as far as they fit; the rest, and all
// of them when no slot came free in time, travel inline.
WorkerMessage encode_batch_data(const BatchData& record, PictureArena* arena = nullptr);
// Validates every key; nullopt and `error` for a malformed record. Pictures
// in an arena slot are read from `arena` without a copy; a record naming a
// slot without an arena is malformed.
std::optional<BatchData> decode_batch_data(const WorkerMessage& message, QString* error,
                                           PictureArena* arena = nullptr);

RgbPicture rgb_picture_from_image(const QImage& image);
// The same without copying the pixels when the picture is RGB888 without row
// padding: the result then points into `image` and is valid only while
// `image` lives unchanged (for a message sent before the picture goes).
RgbPicture rgb_picture_view(const QImage& image);
// Wraps the received pixels without copying them.
QImage image_from_rgb_picture(const RgbPicture& picture);
