/*
 * Converts one batch's analysis result into a worker message and back, and turns single records
 * into JSON objects. The encoder writes each record as a CBOR map, with its picture attached to
 * the same message, and then lists the vectors by file id. The decoder reads the same keys, so a
 * key added or renamed on one side has to change on the other as well. Failures inside a record
 * collect in the CborFields object that RecordReader holds and are acted on once, at the record's
 * end. A malformed outer list or vector ends decoding at once, and no partial result is returned.
 */
#include "modules/search_module/pipeline/image_info_features.h"

#include "modules/libs/media/batch_data.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

// An engaged but empty text stays an empty string; an absent value becomes null, so the two remain
// distinct in the JSON.
Json optional_text(const std::optional<QString>& text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

template <class T>
Json optional_number(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// An absent value is written as an explicit null rather than left out, because RecordReader
// accepts null but rejects a missing key.
QCborValue cbor_text(const std::optional<QString>& text)
{
    return text ? QCborValue(*text) : QCborValue(nullptr);
}

template <class T>
QCborValue cbor_number(const std::optional<T>& value)
{
    return value ? QCborValue(*value) : QCborValue(nullptr);
}

// Packs the floats as consecutive little-endian 4-byte values whatever the host's byte order, so
// 512 floats give 2048 bytes. No count is stored; the decoder derives it from the byte length.
QByteArray vector_bytes(const FeatureVector& v)
{
    // The buffer can start uninitialised because the conversion below fills its whole length.
    QByteArray bytes(qsizetype(v.size() * sizeof(float)), Qt::Uninitialized);
    qToLittleEndian<float>(v.data(), qsizetype(v.size()), bytes.data());
    return bytes;
}

// Values read back from another process: every form is checked.
class RecordReader {
public:
    // The record's position goes to CborFields along with the value, for example images_info[3]
    // for the fourth record.
    explicit RecordReader(const QCborValue& value, int index)
        : f(value, QStringLiteral("images_info[%1]").arg(index))
    {
    }

    // Null gives nullopt without a failure. A missing key yields an undefined value, which is
    // neither null nor a string, so it is recorded as a failure. The nullopt returned then looks
    // the same as a null, and the caller has to look at f.ok() to tell them apart.
    std::optional<QString> optional_text(const QString& key)
    {
        const QCborValue v = f.map().value(key);
        if (v.isNull())
            return std::nullopt;
        if (!v.isString()) {
            f.fail(key + QStringLiteral(" is neither text nor null"));
            return std::nullopt;
        }
        return v.toString();
    }

    // A double is refused even when it is whole, so 640.0 fails where 640 passes.
    std::optional<qint64> optional_integer(const QString& key)
    {
        const QCborValue v = f.map().value(key);
        if (v.isNull())
            return std::nullopt;
        if (!v.isInteger()) {
            f.fail(key + QStringLiteral(" is neither an integer nor null"));
            return std::nullopt;
        }
        return v.toInteger();
    }

    // Integers are accepted too and widened, so 12 reads as 12.0; isDouble() alone would reject
    // them.
    std::optional<double> optional_number(const QString& key)
    {
        const QCborValue v = f.map().value(key);
        if (v.isNull())
            return std::nullopt;
        if (v.isInteger())
            return double(v.toInteger());
        if (!v.isDouble()) {
            f.fail(key + QStringLiteral(" is neither a number nor null"));
            return std::nullopt;
        }
        return v.toDouble();
    }

    // Public because the decoder reads the mandatory fields through it directly. Both routes thus
    // record failures in one place, and a single ok() check covers the whole record.
    CborFields f;
};

// CBOR <-> JSON for the recognised lines (lists, texts, numbers, null).
QCborValue json_to_cbor(const Json& j)
{
    if (j.is_null())
        return QCborValue(nullptr);
    if (j.is_boolean())
        return QCborValue(j.get<bool>());
    // Has to come before the is_number() test, which is also true for integers and would turn 7
    // into 7.0.
    if (j.is_number_integer())
        return QCborValue(qint64(j.get<std::int64_t>()));
    if (j.is_number())
        return QCborValue(j.get<double>());
    if (j.is_string())
        return QCborValue(QString::fromStdString(j.get<std::string>()));
    if (j.is_array()) {
        QCborArray a;
        for (const Json& e : j)
            a.append(json_to_cbor(e));
        return a;
    }
    // Objects are what remains after the tests above. An empty object gives an empty map.
    QCborMap m;
    for (auto it = j.begin(); it != j.end(); ++it)
        m.insert(QString::fromStdString(it.key()), json_to_cbor(it.value()));
    return m;
}

// The reverse of json_to_cbor for values from the queue. nullopt means the value cannot be
// expressed, which differs from an engaged Json null. One bad element deep inside rejects the
// whole tree.
std::optional<Json> cbor_to_json(const QCborValue& v, int depth = 0)
{
    // Bounds the recursion on nested input: levels 0 to 16 are read, level 17 is refused.
    // Recognised lines need far less, since a coordinate in list, line, box, point sits at level
    // 4.
    if (depth > 16)
        return std::nullopt;
    if (v.isNull())
        return Json(nullptr);
    if (v.isBool())
        return Json(v.toBool());
    if (v.isInteger())
        return Json(std::int64_t(v.toInteger()));
    if (v.isDouble())
        return Json(v.toDouble());
    if (v.isString())
        return Json(v.toString().toStdString());
    if (v.isArray()) {
        Json a = Json::array();
        for (const QCborValue& e : v.toArray()) {
            auto j = cbor_to_json(e, depth + 1);
            if (!j)
                return std::nullopt;
            a.push_back(std::move(*j));
        }
        return a;
    }
    if (v.isMap()) {
        Json m = Json::object();
        const QCborMap map = v.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            // CBOR allows keys of other types, but a JSON object needs text keys.
            if (!it.key().isString())
                return std::nullopt;
            auto j = cbor_to_json(it.value(), depth + 1);
            if (!j)
                return std::nullopt;
            m[it.key().toString().toStdString()] = std::move(*j);
        }
        return m;
    }
    // Byte strings, undefined and other CBOR types end here. A missing key looked up in a map
    // arrives as undefined, so it is refused as well.
    return std::nullopt;
}

}  // namespace

// A whole frame_second such as 12.0 is written as 12, while 12.5 stays a double. The 9e15 bound
// keeps the conversion below 2^53, where doubles still hold each whole number exactly. NaN and
// infinity fail the test and stay doubles.
Json image_info_record_json(const ImageInfoRecord& r)
{
    Json j = Json::object();
    j["file_id"] = r.file_id;
    j["file_name"] = r.file_name.toStdString();
    j["file_path"] = r.file_path.toStdString();
    j["folder_id"] = r.folder_id;
    j["folder_path"] = r.folder_path.toStdString();
    j["file_path_split"] = r.file_path_split.toStdString();
    j["file_type"] = r.file_type.toStdString();
    j["file_info"] = optional_text(r.file_info);
    j["status"] = r.status;
    j["coord"] = optional_text(r.coord);
    j["thumbnail_folder"] = r.thumbnail_folder.toStdString();
    j["scan_or_in"] = r.scan_or_in.toStdString();
    j["ocr_results"] = r.ocr_results;
    j["ocr_error_messages"] = optional_text(r.ocr_error_messages);
    // Frames are taken at whole seconds; the database keeps the second as an integer.
    if (r.frame_second && std::floor(*r.frame_second) == *r.frame_second && std::abs(*r.frame_second) < 9e15)
        j["frame_second"] = std::int64_t(*r.frame_second);
    else
        j["frame_second"] = optional_number(r.frame_second);
    j["del_key"] = r.del_key;
    // An engaged but empty palette is written as [], which is different from null: picture_palette
    // gives the empty list for a picture with only near-white samples.
    if (r.palette) {
        Json p = Json::array();
        for (const PaletteColor& c : *r.palette)
            p.push_back(Json::array({c[0], c[1], c[2]}));
        j["palette"] = std::move(p);
    } else {
        j["palette"] = nullptr;
    }
    if (r.color_lab_matrix) {
        Json m = Json::array();
        for (const auto& row : *r.color_lab_matrix)
            m.push_back(Json::array({row[0], row[1], row[2]}));
        j["color_lab_matrix"] = std::move(m);
    } else {
        j["color_lab_matrix"] = nullptr;
    }
    j["width"] = optional_number(r.width);
    j["height"] = optional_number(r.height);
    return j;
}

// Writes an empty list for a failed batch and two lists otherwise. A batch that succeeded without
// records is [[], []], so the decoder can tell it from a failed one.
WorkerMessage encode_image_info_features(const std::optional<ImageInfoFeatures>& result)
{
    WorkerMessage message;
    if (!result) {
        message.body = QCborArray();
        return message;
    }
    QCborArray records;
    for (const ImageInfoRecord& r : result->images_info) {
        QCborMap m;
        m.insert(QStringLiteral("file_id"), r.file_id);
        m.insert(QStringLiteral("file_name"), r.file_name);
        m.insert(QStringLiteral("file_path"), r.file_path);
        m.insert(QStringLiteral("folder_id"), r.folder_id);
        m.insert(QStringLiteral("folder_path"), r.folder_path);
        m.insert(QStringLiteral("file_path_split"), r.file_path_split);
        m.insert(QStringLiteral("file_type"), r.file_type);
        m.insert(QStringLiteral("file_info"), cbor_text(r.file_info));
        m.insert(QStringLiteral("status"), qint64(r.status));
        // attach_picture stores the pixels in this message and returns the value that refers to
        // them, so the map is only meaningful together with the message it was built for.
        m.insert(QStringLiteral("img_copy"), r.img_copy.isNull()
                                                 ? QCborValue(nullptr)
                                                 : message.attach_picture(rgb_picture_from_image(r.img_copy)));
        m.insert(QStringLiteral("coord"), cbor_text(r.coord));
        m.insert(QStringLiteral("thumbnail_folder"), r.thumbnail_folder);
        m.insert(QStringLiteral("scan_or_in"), r.scan_or_in);
        m.insert(QStringLiteral("ocr_results"), json_to_cbor(r.ocr_results));
        m.insert(QStringLiteral("ocr_error_messages"), cbor_text(r.ocr_error_messages));
        m.insert(QStringLiteral("frame_second"), cbor_number(r.frame_second));
        m.insert(QStringLiteral("del_key"), qint64(r.del_key));
        if (r.palette) {
            QCborArray p;
            for (const PaletteColor& c : *r.palette)
                p.append(QCborArray{c[0], c[1], c[2]});
            m.insert(QStringLiteral("palette"), p);
        } else {
            m.insert(QStringLiteral("palette"), QCborValue(nullptr));
        }
        m.insert(QStringLiteral("color_lab_matrix"), r.color_lab_matrix
                                                         ? QCborValue(encode_color_matrix(*r.color_lab_matrix))
                                                         : QCborValue(nullptr));
        m.insert(QStringLiteral("width"), cbor_number(r.width));
        m.insert(QStringLiteral("height"), cbor_number(r.height));
        records.append(m);
    }
    // Each entry is [file id, [[key, bytes], …]]. The inner pairs are a list rather than a map so
    // that the order of SubKeyVectors is kept.
    QCborArray features;
    for (const auto& [id, vectors] : result->image_features) {
        QCborArray entry;
        for (const auto& [key, vec] : vectors)
            entry.append(QCborArray{key, vector_bytes(vec)});
        features.append(QCborArray{id, entry});
    }
    message.body = QCborArray{records, features};
    return message;
}

// The outer optional tells whether the message could be read, the inner one whether the batch
// itself succeeded. Callers have to test both before using the features.
std::optional<std::optional<ImageInfoFeatures>> decode_image_info_features(const WorkerMessage& message,
                                                                           QString* error)
{
    // The caller may pass a null error pointer, in which case the reason is dropped.
    auto fail = [error](const QString& why) -> std::optional<std::optional<ImageInfoFeatures>> {
        if (error)
            *error = QStringLiteral("image_info_features: ") + why;
        return std::nullopt;
    };
    if (!message.body.isArray())
        return fail(QStringLiteral("not a list"));
    const QCborArray body = message.body.toArray();
    // The returned value is an engaged outer optional around an empty inner one. A plain
    // std::nullopt here would report a malformed message instead of a failed batch.
    if (body.isEmpty())
        return std::optional<ImageInfoFeatures>();
    if (body.size() != 2 || !body.at(0).isArray() || !body.at(1).isArray())
        return fail(QStringLiteral("not a pair of lists"));

    ImageInfoFeatures out;
    const QCborArray records = body.at(0).toArray();
    for (qsizetype i = 0; i < records.size(); ++i) {
        RecordReader rd(records.at(i), int(i));
        // A reference, not a copy: failures noted through f and through rd must land in the same
        // object for the check at the end of the loop.
        CborFields& f = rd.f;
        ImageInfoRecord r;
        r.file_id = f.integer(QStringLiteral("file_id"), std::numeric_limits<qint64>::min(),
                              std::numeric_limits<qint64>::max());
        r.file_name = f.text(QStringLiteral("file_name"));
        r.file_path = f.text(QStringLiteral("file_path"));
        r.folder_id = f.integer(QStringLiteral("folder_id"), std::numeric_limits<qint64>::min(),
                                std::numeric_limits<qint64>::max());
        r.folder_path = f.text(QStringLiteral("folder_path"));
        r.file_path_split = f.text(QStringLiteral("file_path_split"));
        r.file_type = f.text(QStringLiteral("file_type"));
        r.file_info = rd.optional_text(QStringLiteral("file_info"));
        r.status = int(f.integer(QStringLiteral("status"), 0, 1));
        const QCborValue img = f.map().value(QStringLiteral("img_copy"));
        // Once a field has failed the record will be rejected anyway, so its picture is not
        // fetched.
        if (!img.isNull() && f.ok()) {
            QString why;
            const auto picture = message.picture(img, &why);
            if (!picture)
                f.fail(QStringLiteral("img_copy: ") + why);
            else
                r.img_copy = image_from_rgb_picture(*picture);
        }
        r.coord = rd.optional_text(QStringLiteral("coord"));
        r.thumbnail_folder = f.text(QStringLiteral("thumbnail_folder"));
        r.scan_or_in = f.text(QStringLiteral("scan_or_in"));
        // Json null and a list are the two shapes the rest of the pipeline produces. An object,
        // text or number converts without trouble but is still refused here.
        if (auto ocr = cbor_to_json(f.map().value(QStringLiteral("ocr_results"))); ocr && (ocr->is_null() || ocr->is_array()))
            r.ocr_results = std::move(*ocr);
        else
            f.fail(QStringLiteral("ocr_results is neither a list nor null"));
        r.ocr_error_messages = rd.optional_text(QStringLiteral("ocr_error_messages"));
        r.frame_second = rd.optional_number(QStringLiteral("frame_second"));
        r.del_key = int(f.integer(QStringLiteral("del_key"), 0, 1));
        const QCborValue palette = f.map().value(QStringLiteral("palette"));
        if (palette.isArray()) {
            std::vector<PaletteColor> colours;
            for (const QCborValue& c : palette.toArray()) {
                const QCborArray a = c.toArray();
                // toArray() gives an empty array for a value of another type, so the type is
                // tested as well as the size. The size test comes before the element tests.
                if (!c.isArray() || a.size() != 3 || !a.at(0).isInteger() || !a.at(1).isInteger()
                    || !a.at(2).isInteger()) {
                    f.fail(QStringLiteral("palette holds an entry that is not three integers"));
                    break;
                }
                PaletteColor colour{};
                for (int k = 0; k < 3; ++k) {
                    const qint64 v = a.at(k).toInteger();
                    // The loop goes on after a bad channel; the recorded failure discards the
                    // whole record later, so the stored value is never handed out.
                    if (v < 0 || v > 255)
                        f.fail(QStringLiteral("palette holds a channel outside 0 to 255"));
                    colour[size_t(k)] = int(v);
                }
                colours.push_back(colour);
            }
            r.palette = std::move(colours);
        } else if (!palette.isNull()) {
            f.fail(QStringLiteral("palette is neither a list nor null"));
        }
        const QCborValue lab = f.map().value(QStringLiteral("color_lab_matrix"));
        if (lab.isByteArray()) {
            // The decoder returns an empty optional for bytes it cannot read. Without the test
            // below, that would pass as a picture that has no colour matrix.
            r.color_lab_matrix = decode_color_matrix(lab.toByteArray());
            if (!r.color_lab_matrix)
                f.fail(QStringLiteral("color_lab_matrix is not a colour matrix"));
        } else if (!lab.isNull()) {
            f.fail(QStringLiteral("color_lab_matrix is neither bytes nor null"));
        }
        r.width = rd.optional_integer(QStringLiteral("width"));
        r.height = rd.optional_integer(QStringLiteral("height"));
        // The one place where this record's collected failures take effect. It has to stay before
        // the push, so that a half-read record never enters the result.
        if (!f.ok())
            return fail(f.error());
        out.images_info.push_back(std::move(r));
    }

    const QCborArray features = body.at(1).toArray();
    for (const QCborValue& item : features) {
        const QCborArray pair = item.toArray();
        if (!item.isArray() || pair.size() != 2 || !pair.at(0).isInteger() || !pair.at(1).isArray())
            return fail(QStringLiteral("image_features holds an entry that is not [id, vectors]"));
        SubKeyVectors vectors;
        for (const QCborValue& v : pair.at(1).toArray()) {
            const QCborArray kv = v.toArray();
            if (!v.isArray() || kv.size() != 2 || !kv.at(0).isString() || !kv.at(1).isByteArray())
                return fail(QStringLiteral("image_features holds a vector that is not [key, bytes]"));
            const QByteArray bytes = kv.at(1).toByteArray();
            // Bytes must divide into whole floats: 2048 bytes give 512 values, while 2050 leave a
            // remainder of 2 and are refused. Zero bytes pass and give an empty vector.
            if (bytes.size() % qsizetype(sizeof(float)) != 0)
                return fail(QStringLiteral("image_features holds a vector of %1 bytes").arg(bytes.size()));
            FeatureVector vec(size_t(bytes.size()) / sizeof(float));
            qFromLittleEndian<float>(bytes.constData(), qsizetype(vec.size()), vec.data());
            vectors.emplace_back(kv.at(0).toString(), std::move(vec));
        }
        // emplace does not overwrite an existing key, so a repeated id would silently lose its
        // second set of vectors; it is reported instead.
        if (!out.image_features.emplace(pair.at(0).toInteger(), std::move(vectors)).second)
            return fail(QStringLiteral("image_features holds a file id twice"));
    }
    return std::optional<ImageInfoFeatures>(std::move(out));
}
