/*
 * Turns pictures into tagged references plus raw attachments, and checks received values before
 * handing them out. attach_picture stores the pixels and returns [width, height, index]; picture
 * follows that index back and rebuilds the picture. CborFields reads a map under one lasting
 * error: most readers go through need, which checks presence and type, while boolean and number do
 * their own checks because they accept more than one CBOR type. Once fail has run, the readers
 * return empty, zero or false.
 */
#include "modules/workers/worker_message.h"

#include <QStringList>

bool RgbPicture::is_valid() const
{
    // The sides are checked first and widened before multiplying: 65535 x 65535 x 3 is
    // 12884508675, far beyond a 32-bit int.
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide
           && pixels.size() == qsizetype(width) * qsizetype(height) * 3;
}

QCborValue WorkerMessage::attach_picture(const RgbPicture& picture)
{
    // Taken before the append, so it is the position the new pixels will get: 0 for the first
    // picture.
    const qsizetype index = attachments.size();
    // QByteArray shares its data, so this does not copy the pixels.
    attachments.append(picture.pixels);
    return QCborValue(QCborKnownTags(kPictureTag),
                      QCborArray{qint64(picture.width), qint64(picture.height), qint64(index)});
}

std::optional<RgbPicture> WorkerMessage::picture(const QCborValue& ref, QString* error) const
{
    auto fail = [error](const QString& why) -> std::optional<RgbPicture> {
        if (error)
            *error = QStringLiteral("picture: ") + why;
        return std::nullopt;
    };
    if (!ref.isTag() || ref.tag() != QCborTag(kPictureTag))
        return fail(QStringLiteral("not a picture reference"));
    const QCborValue inner = ref.taggedValue();
    if (!inner.isArray())
        return fail(QStringLiteral("malformed reference"));
    const QCborArray a = inner.toArray();
    if (a.size() != 3 || !a.at(0).isInteger() || !a.at(1).isInteger() || !a.at(2).isInteger())
        return fail(QStringLiteral("malformed reference"));
    const qint64 w = a.at(0).toInteger(), h = a.at(1).toInteger(), index = a.at(2).toInteger();
    if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide)
        return fail(QStringLiteral("size %1x%2 out of range").arg(w).arg(h));
    // Must come before at(), which requires an index inside the list.
    if (index < 0 || index >= attachments.size())
        return fail(QStringLiteral("attachment %1 missing").arg(index));
    RgbPicture p{int(w), int(h), attachments.at(index)};
    // The sender's size is only a claim until it matches the bytes: 4 x 2 needs exactly 24.
    if (!p.is_valid())
        return fail(QStringLiteral("%1 bytes do not make a %2x%3 RGB picture").arg(p.pixels.size()).arg(w).arg(h));
    return p;
}

CborFields::CborFields(const QCborValue& value, QString context) : context_(std::move(context))
{
    if (!value.isMap())
        fail(QStringLiteral("not a map"));
    else
        map_ = value.toMap();
}

void CborFields::fail(const QString& message)
{
    // Later failures often follow from the first, so they must not overwrite it.
    if (error_.isEmpty())
        error_ = context_ + QStringLiteral(": ") + message;
}

bool CborFields::has(const QString& key) const
{
    return map_.contains(key);
}

QCborValue CborFields::need(const QString& key, QCborValue::Type type, const char* type_name)
{
    if (!ok())
        return {};
    const QCborValue v = map_.value(key);
    // A key that is present but holds undefined passes on to the type check and is reported as the
    // wrong type, not as missing.
    if (v.isUndefined() && !map_.contains(key)) {
        fail(QStringLiteral("missing field '%1'").arg(key));
        return {};
    }
    if (v.type() != type) {
        fail(QStringLiteral("field '%1' is not %2").arg(key, QString::fromLatin1(type_name)));
        return {};
    }
    return v;
}

QString CborFields::text(const QString& key)
{
    return need(key, QCborValue::String, "text").toString();
}

bool CborFields::boolean(const QString& key)
{
    if (!ok())
        return false;
    // CBOR true and false are two separate types, so need, which compares with one, does not fit.
    // A missing key gives undefined and fails here too.
    const QCborValue v = map_.value(key);
    if (!v.isBool()) {
        fail(QStringLiteral("field '%1' is not a boolean").arg(key));
        return false;
    }
    return v.toBool();
}

qint64 CborFields::integer(const QString& key, qint64 min, qint64 max)
{
    const QCborValue v = need(key, QCborValue::Integer, "an integer");
    // The 0 returned on failure may lie outside min..max, so check ok() before using it.
    if (!ok())
        return 0;
    const qint64 n = v.toInteger();
    if (n < min || n > max) {
        fail(QStringLiteral("field '%1' = %2 is outside %3..%4").arg(key).arg(n).arg(min).arg(max));
        return 0;
    }
    return n;
}

double CborFields::number(const QString& key)
{
    if (!ok())
        return 0.0;
    const QCborValue v = map_.value(key);
    // Integers beyond 2^53 may be rounded here; read identifiers with integer().
    if (v.isInteger())
        return double(v.toInteger());
    if (v.isDouble())
        return v.toDouble();
    fail(QStringLiteral("field '%1' is not a number").arg(key));
    return 0.0;
}

QCborArray CborFields::array(const QString& key)
{
    return need(key, QCborValue::Array, "a list").toArray();
}

QCborMap CborFields::submap(const QString& key)
{
    return need(key, QCborValue::Map, "a map").toMap();
}

QStringList CborFields::text_list(const QString& key)
{
    const QCborArray a = array(key);
    QStringList out;
    if (!ok())
        return out;
    out.reserve(a.size());
    for (const QCborValue& v : a) {
        if (!v.isString()) {
            fail(QStringLiteral("field '%1' holds an element that is not text").arg(key));
            // Drops the elements gathered so far, so no partial list gets out.
            return {};
        }
        out.append(v.toString());
    }
    return out;
}
