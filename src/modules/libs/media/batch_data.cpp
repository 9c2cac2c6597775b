#include "modules/libs/media/batch_data.h"

#include "modules/libs/media/image_read_context.h"

#include <cstring>

void BatchData::set_error(const QString& path, const QString& text)
{
    for (auto& entry : errors) {
        if (entry.first == path) {
            entry.second = text;
            return;
        }
    }
    errors.append({path, text});
}

QString BatchData::error_for(const QString& path) const
{
    for (const auto& entry : errors)
        if (entry.first == path)
            return entry.second;
    return {};
}

BatchData final_batch_record(const QString& file_type)
{
    BatchData record;
    record.done = true;
    record.file_type = file_type;
    return record;
}

RgbPicture rgb_picture_from_image(const QImage& image)
{
    const QImage rgb = image.format() == QImage::Format_RGB888 ? image : to_rgb(image);
    RgbPicture picture;
    picture.width = rgb.width();
    picture.height = rgb.height();
    const qsizetype row = qsizetype(rgb.width()) * 3;
    picture.pixels = QByteArray(row * rgb.height(), Qt::Uninitialized);
    if (rgb.bytesPerLine() == row) {
        std::memcpy(picture.pixels.data(), rgb.constBits(), size_t(row * rgb.height()));
    } else {
        for (int y = 0; y < rgb.height(); ++y)
            std::memcpy(picture.pixels.data() + row * y, rgb.constScanLine(y), size_t(row));
    }
    return picture;
}

RgbPicture rgb_picture_view(const QImage& image)
{
    const qsizetype row = qsizetype(image.width()) * 3;
    if (image.format() != QImage::Format_RGB888 || image.bytesPerLine() != row)
        return rgb_picture_from_image(image);
    RgbPicture picture;
    picture.width = image.width();
    picture.height = image.height();
    picture.pixels = QByteArray::fromRawData(reinterpret_cast<const char*>(image.constBits()), row * image.height());
    return picture;
}

QImage image_from_rgb_picture(const RgbPicture& picture)
{
    // Pixels that only point into another picture (a message decoded in the
    // process that made it) are copied, so the result owns what it shows.
    auto* keep = new QByteArray(picture.pixels);
    if (!keep->data_ptr().isMutable())
        keep->detach();
    return QImage(reinterpret_cast<const uchar*>(keep->constData()), picture.width, picture.height,
                  qsizetype(picture.width) * 3, QImage::Format_RGB888,
                  [](void* p) { delete static_cast<QByteArray*>(p); }, keep);
}

WorkerMessage encode_batch_data(const BatchData& record)
{
    WorkerMessage message;
    QCborMap map;
    map.insert(QStringLiteral("done"), record.done);
    if (record.save)
        map.insert(QStringLiteral("save"), *record.save);
    map.insert(QStringLiteral("file_type"), record.file_type);
    if (record.total_seconds)
        map.insert(QStringLiteral("total_seconds"), *record.total_seconds);
    QCborArray paths;
    for (const QString& p : record.img_paths)
        paths.append(p);
    map.insert(QStringLiteral("img_paths"), paths);
    QCborArray pictures;
    // The message is sent while the record lives: no copy of the pixels.
    for (const QImage& image : record.batch)
        pictures.append(message.attach_picture(rgb_picture_view(image)));
    map.insert(QStringLiteral("batch"), pictures);
    if (record.frame_seconds) {
        QCborArray seconds;
        for (double s : *record.frame_seconds)
            seconds.append(s);
        map.insert(QStringLiteral("frame_seconds"), seconds);
    }
    QCborMap errors;
    for (const auto& [path, text] : record.errors)
        errors.insert(path, text);
    map.insert(QStringLiteral("errors"), errors);
    map.insert(QStringLiteral("bug"), record.bug);
    message.body = map;
    return message;
}

std::optional<BatchData> decode_batch_data(const WorkerMessage& message, QString* error)
{
    CborFields f(message.body, QStringLiteral("batch_data"));
    BatchData record;
    record.done = f.boolean(QStringLiteral("done"));
    if (f.has(QStringLiteral("save")))
        record.save = f.boolean(QStringLiteral("save"));
    record.file_type = f.text(QStringLiteral("file_type"));
    if (f.has(QStringLiteral("total_seconds")))
        record.total_seconds = f.number(QStringLiteral("total_seconds"));
    record.img_paths = f.text_list(QStringLiteral("img_paths"));
    const QCborArray pictures = f.array(QStringLiteral("batch"));
    if (f.has(QStringLiteral("frame_seconds"))) {
        const QCborArray seconds = f.array(QStringLiteral("frame_seconds"));
        QList<double> list;
        for (const QCborValue& v : seconds) {
            if (!v.isDouble() && !v.isInteger()) {
                f.fail(QStringLiteral("frame_seconds holds a value that is not a number"));
                break;
            }
            list.append(v.isInteger() ? double(v.toInteger()) : v.toDouble());
        }
        record.frame_seconds = list;
    }
    const QCborMap errors = f.submap(QStringLiteral("errors"));
    record.bug = f.text(QStringLiteral("bug"));
    if (f.ok()) {
        for (auto it = errors.constBegin(); it != errors.constEnd(); ++it) {
            if (!it.key().isString() || !it.value().isString()) {
                f.fail(QStringLiteral("errors holds an entry that is not text to text"));
                break;
            }
            record.errors.append({it.key().toString(), it.value().toString()});
        }
    }
    if (f.ok()) {
        for (const QCborValue& ref : pictures) {
            QString why;
            const auto picture = message.picture(ref, &why);
            if (!picture) {
                f.fail(why);
                break;
            }
            record.batch.append(image_from_rgb_picture(*picture));
        }
    }
    if (f.ok() && record.batch.size() != record.img_paths.size())
        f.fail(QStringLiteral("img_paths and batch differ in length"));
    if (!f.ok()) {
        if (error)
            *error = f.error();
        return std::nullopt;
    }
    return record;
}
