/*
 * Converts the analysis result of a batch to and from the CBOR message that crosses the results
 * queue. Encoding writes a pair: record maps, with pictures attached to the message, and vectors
 * as raw float bytes. Decoding checks each level before using it and gives up on the whole batch
 * at the first malformed element. The two directions must agree on the keys img_copy and img_size
 * and on the order of the pair.
 */
#include "modules/save_data_processs/analysed_batch.h"

#include "modules/libs/media/batch_data.h"
#include "modules/save_data_processs/json_cbor.h"

#include <QCborArray>
#include <QCborMap>

#include <cmath>
#include <cstring>

namespace {
// Counted in floats, so the longest vector accepted is 65536 values or 262144 bytes.
constexpr qsizetype kMaxVectorWidth = 1 << 16;
}

WorkerMessage encode_analysed_batch(const AnalysedBatch& batch)
{
    WorkerMessage message;
    QCborArray records;
    for (const AnalysedRecord& r : batch.images_info) {
        QCborMap map = json_to_cbor(r.info).toMap();
        map.insert(QStringLiteral("img_copy"), r.img_copy.isNull()
                                                   ? QCborValue(nullptr)
                                                   : message.attach_picture(rgb_picture_view(r.img_copy)));
        // A default QSize is invalid, so the key is left out and the decoder leaves picture_size
        // at its default as well.
        if (r.picture_size.isValid())
            map.insert(QStringLiteral("img_size"),
                       QCborArray{qint64(r.picture_size.width()), qint64(r.picture_size.height())});
        records.append(map);
    }
    QCborArray features;
    for (const auto& [id, vectors] : batch.image_features) {
        QCborArray list;
        // Copies the floats in the machine's own byte order, so both ends must share it. A vector
        // of 512 floats becomes 2048 bytes.
        for (const auto& v : vectors)
            list.append(QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * sizeof(float))));
        // Pairs in a list, unlike map entries, keep their order and allow a repeated identifier.
        features.append(QCborArray{QCborValue(id), list});
    }
    message.body = QCborArray{records, features};
    return message;
}

// Differs from a batch that merely has no records, which encodes as two empty lists and so still
// has size 2.
WorkerMessage failed_batch_message()
{
    return WorkerMessage(QCborArray{});
}

std::optional<AnalysedBatch> decode_analysed_batch(const WorkerMessage& message, bool* failed, QString* error)
{
    auto bad = [&](const QString& why) -> std::optional<AnalysedBatch> {
        if (error)
            *error = QStringLiteral("analysis result: ") + why;
        return std::nullopt;
    };
    // Cleared before the checks, so a malformed message returns nullopt with failed false; only
    // the empty list sets it.
    if (failed)
        *failed = false;
    if (!message.body.isArray())
        return bad(QStringLiteral("not a list"));
    const QCborArray body = message.body.toArray();
    if (body.isEmpty()) {
        if (failed)
            *failed = true;
        return AnalysedBatch{};
    }
    if (body.size() != 2 || !body.at(0).isArray() || !body.at(1).isArray())
        return bad(QStringLiteral("not a pair of records and vectors"));
    AnalysedBatch out;
    for (const QCborValue& value : body.at(0).toArray()) {
        if (!value.isMap())
            return bad(QStringLiteral("a record is not a map"));
        QCborMap map = value.toMap();
        AnalysedRecord r;
        // take() removes the key, and likewise img_size below, so neither ends up in info when the
        // rest of the map becomes JSON.
        const QCborValue picture = map.take(QStringLiteral("img_copy"));
        if (!picture.isNull() && !picture.isUndefined()) {
            QString why;
            auto rgb = message.picture(picture, &why);
            if (!rgb)
                return bad(why);
            // The deep copy gives the record its own pixels, so it doesn't depend on the message's
            // buffers after the return.
            r.img_copy = image_from_rgb_picture(*rgb).copy();
        }
        const QCborValue size = map.take(QStringLiteral("img_size"));
        if (!size.isUndefined()) {
            const QCborArray wh = size.toArray();
            // Zero stands for an unusable side, as real sides start at 1. Thus [640, 480] passes,
            // while [640, 0] and [640.5, 480] are refused.
            auto side = [](const QCborValue& v) {
                return v.isInteger() && v.toInteger() >= 1 && v.toInteger() <= kMaxPictureSide ? int(v.toInteger()) : 0;
            };
            if (!size.isArray() || wh.size() != 2 || !side(wh.at(0)) || !side(wh.at(1)))
                return bad(QStringLiteral("a record's picture size is not two sides"));
            r.picture_size = QSize(side(wh.at(0)), side(wh.at(1)));
        }
        r.info = cbor_to_json(map);
        if (!r.info.contains("file_path") || !r.info["file_path"].is_string())
            return bad(QStringLiteral("a record has no file_path"));
        out.images_info.push_back(std::move(r));
    }
    for (const QCborValue& value : body.at(1).toArray()) {
        const QCborArray pair = value.toArray();
        // toArray() on something that isn't an array yields an empty one, so the size test rejects
        // that case too.
        if (pair.size() != 2 || !pair.at(0).isInteger() || !pair.at(1).isArray())
            return bad(QStringLiteral("a vector entry is not an identifier and a list"));
        VectorList vectors;
        for (const QCborValue& v : pair.at(1).toArray()) {
            if (!v.isByteArray())
                return bad(QStringLiteral("a vector is not a byte array"));
            const QByteArray bytes = v.toByteArray();
            // The length must be whole floats: 8 bytes make two values, 10 bytes are refused. An
            // empty vector passes.
            if (bytes.size() % qsizetype(sizeof(float)) != 0 || bytes.size() / qsizetype(sizeof(float)) > kMaxVectorWidth)
                return bad(QStringLiteral("a vector has a broken length"));
            std::vector<float> f(size_t(bytes.size()) / sizeof(float));
            // memcpy avoids reading floats through a possibly misaligned byte pointer. The guard
            // is there because data() of an empty vector may be null.
            if (!f.empty())
                std::memcpy(f.data(), bytes.constData(), size_t(bytes.size()));
            vectors.push_back(std::move(f));
        }
        out.image_features.emplace_back(pair.at(0).toInteger(), std::move(vectors));
    }
    return out;
}
