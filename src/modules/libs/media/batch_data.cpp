/*
 * Turns a batch record into a worker message and back, with its pictures as packed RGB bytes.
 * Encoding tries to place each picture in one slot of an arena and attaches those that do not fit
 * to the message; decoding takes either form and returns a record only when its checks have
 * passed. A slot named in the message is the decoding side's to hold, through a lease. The encoder
 * may hand over views of the record's own pixels, so the record has to outlive the sending of the
 * message.
 */
#include "modules/libs/media/batch_data.h"

#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/picture_arena.h"

#include <cstring>

// Keeps one entry per path: a later error replaces the earlier text. This suits
// encode_batch_data(), which keys the errors by path, where a second entry would overwrite the
// first.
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

// An empty result means no entry, or an entry whose text is itself empty.
QString BatchData::error_for(const QString& path) const
{
    for (const auto& entry : errors)
        if (entry.first == path)
            return entry.second;
    return {};
}

// Paths and pictures both stay empty, so this record meets the equal-length check in
// decode_batch_data().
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
    // QImage normally aligns rows to 4 bytes. At width 4 a row is 12 bytes and the block can be
    // copied at once; at width 5 it is 15 bytes of pixels in 16, so rows are copied singly to drop
    // the padding.
    if (rgb.bytesPerLine() == row) {
        std::memcpy(picture.pixels.data(), rgb.constBits(), size_t(row * rgb.height()));
    } else {
        for (int y = 0; y < rgb.height(); ++y)
            std::memcpy(picture.pixels.data() + row * y, rgb.constScanLine(y), size_t(row));
    }
    return picture;
}

// Borrows the image's pixels when they are already packed RGB888, so the image must outlive the
// result and stay unchanged; other formats and padded rows yield an owned copy instead.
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
    // An array made by fromRawData() has no block of its own, so isMutable() is false; without
    // detach() the image would dangle once the source pixels go. Other arrays are shared without a
    // copy.
    if (!keep->data_ptr().isMutable())
        keep->detach();
    // The image borrows the array's bytes, and the cleanup function deletes the array when the
    // last image sharing them is gone.
    return QImage(reinterpret_cast<const uchar*>(keep->constData()), picture.width, picture.height,
                  qsizetype(picture.width) * 3, QImage::Format_RGB888,
                  [](void* p) { delete static_cast<QByteArray*>(p); }, keep);
}

namespace {

// How long a loader waits for a free slot before it sends a record's
// pictures inline: the scan process holds every slot only when it is far
// behind, and then the copy costs nothing that waiting would not.
constexpr int kSlotWaitMs = 20;

// CBOR tag of a picture in the record's arena slot: [offset, width, height].
constexpr quint64 kSlotPictureTag = 0x4f52'5653;

// Writes the record's pictures into a slot of the arena as far as they fit.
class SlotWriter {
public:
    SlotWriter(PictureArena* arena, qsizetype pictures) : arena_(arena)
    {
        // One slot at most serves the whole record. With a null arena, an empty batch or no slot
        // obtained, slot_ stays negative and place() refuses each picture.
        if (arena_ && pictures > 0)
            slot_ = arena_->take_slot(kSlotWaitMs);
    }
    // The picture's reference in the slot, or null when it does not fit.
    QCborValue place(const RgbPicture& picture)
    {
        if (slot_ < 0)
            return {};
        // Rounds the start up to a multiple of 64: with 100 bytes used the next picture begins at
        // 128, and with 128 used it begins at 128 as well.
        const qsizetype at = (used_ + 63) / 64 * 64;
        const qsizetype bytes = picture.pixels.size();
        // A refusal leaves used_ as it was, so a smaller picture later in the batch may still fit.
        if (at + bytes > arena_->slot_bytes())
            return {};
        std::memcpy(arena_->slot_data(slot_) + at, picture.pixels.constData(), size_t(bytes));
        used_ = at + bytes;
        ++placed_;
        return QCborValue(QCborKnownTags(kSlotPictureTag), QCborArray{at, picture.width, picture.height});
    }
    // The slot the record names, or -1 (a slot left empty is given back).
    int finish()
    {
        // Call this after the last place(). A slot without pictures is not named in the message,
        // so no reader would return it.
        if (slot_ >= 0 && placed_ == 0) {
            arena_->give_back(slot_);
            slot_ = -1;
        }
        return slot_;
    }

private:
    PictureArena* arena_;
    int slot_ = -1;
    qsizetype used_ = 0;
    int placed_ = 0;
};

} // namespace

WorkerMessage encode_batch_data(const BatchData& record, PictureArena* arena)
{
    WorkerMessage message;
    QCborMap map;
    map.insert(QStringLiteral("done"), record.done);
    // Unset optional fields are left out rather than written as null, since the decoder goes by
    // the key's presence.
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
    SlotWriter slot(arena, record.batch.size());
    for (const QImage& image : record.batch) {
        const RgbPicture view = rgb_picture_view(image);
        const QCborValue in_slot = slot.place(view);
        // The choice is made per picture, so one batch can mix slot references and attached
        // pictures while keeping its order.
        pictures.append(in_slot.isTag() ? in_slot : message.attach_picture(view));
    }
    map.insert(QStringLiteral("batch"), pictures);
    if (const int s = slot.finish(); s >= 0)
        map.insert(QStringLiteral("picture_slot"), s);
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

std::optional<BatchData> decode_batch_data(const WorkerMessage& message, QString* error, PictureArena* arena)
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
    // The slot is held from here on, also when the record proves malformed:
    // it is given back when the record and its pictures are gone.
    std::shared_ptr<PictureArena::Lease> lease;
    if (f.has(QStringLiteral("picture_slot"))) {
        const qint64 slot = f.integer(QStringLiteral("picture_slot"), 0, PictureArena::kMaxSlots - 1);
        // This text covers a missing arena, where the && stops before lease() is called.
        QString why = QStringLiteral("the record names a picture slot but there is no arena");
        if (f.ok() && !(arena && (lease = arena->lease(int(slot), &why))))
            f.fail(why);
    }
    if (f.has(QStringLiteral("frame_seconds"))) {
        const QCborArray seconds = f.array(QStringLiteral("frame_seconds"));
        QList<double> list;
        for (const QCborValue& v : seconds) {
            // Whole numbers are accepted too and converted to double.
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
    // Pictures come last, so a record already found malformed costs no pixel copies.
    if (f.ok()) {
        for (const QCborValue& ref : pictures) {
            QString why;
            if (ref.isTag() && ref.tag() == QCborTag(kSlotPictureTag)) {
                const QCborArray at = ref.taggedValue().toArray();
                QImage image;
                const auto side = [](const QCborValue& v) {
                    // The range is tested on the 64-bit value, before the narrowing to int:
                    // 4294967297 would otherwise turn into 1 and pass as a side.
                    return v.isInteger() && v.toInteger() >= 1 && v.toInteger() <= kMaxPictureSide;
                };
                if (lease && at.size() == 3 && at.at(0).isInteger() && side(at.at(1)) && side(at.at(2)))
                    image = arena->picture(lease, at.at(0).toInteger(), int(at.at(1).toInteger()),
                                           int(at.at(2).toInteger()), &why);
                else
                    why = QStringLiteral("a picture in a slot without one, or its place is malformed");
                if (image.isNull()) {
                    f.fail(why);
                    break;
                }
                record.batch.append(image);
                continue;
            }
            // A reference without the slot tag is looked up among the message's own pictures.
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
    // A failure at any step discards the whole record, pictures already read included; `error` may
    // be null when the caller does not want the reason.
    if (!f.ok()) {
        if (error)
            *error = f.error();
        return std::nullopt;
    }
    return record;
}
