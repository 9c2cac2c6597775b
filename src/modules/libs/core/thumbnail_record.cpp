/*
 * Builds the JSON record kept inside a thumbnail's Exif block and reads it back. On the way out,
 * make_exif_dict gathers the members with build_record, serialises them with fitting_record_text
 * and wraps the bytes in a hand-built big-endian TIFF structure; a standard exception on that path
 * ends as a logged error and the empty block. On the way back, get_exif_data checks the comment
 * bytes before it parses them. The offsets and the 46-byte overhead are fixed numbers, so they
 * must change together with the block layout.
 */
#include "modules/libs/core/thumbnail_record.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/core/py_text.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"

#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace {

// High byte first, to match the "MM" mark in the header: 34665 (0x8769) goes out as 87 69.
void put16(QByteArray& out, unsigned v)
{
    out += char((v >> 8) & 0xFF);
    out += char(v & 0xFF);
}

void put32(QByteArray& out, std::uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Fourteen bytes shared by both block forms. The length 6 is given because a plain C string would
// end at the first zero byte. The final 8 is the offset of the 0th IFD from "MM" (2 + 2 + 4), so
// callers must append that IFD directly.
QByteArray block_head()
{
    QByteArray out("Exif\0\0", 6);
    out += "MM";
    put16(out, 42);
    put32(out, 8);
    return out;
}

// Null, false, zero, empty text and empty containers count as false; build_record then skips the
// conversion and stores the value as it came.
bool truthy(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
    }
}

// Text is trimmed of ASCII blanks and must then be a number to its last character: " 0.98 " gives
// 0.98, while "0.98x" and blank text throw. from_chars does not depend on the locale's decimal
// sign.
double to_float(const Json& v)
{
    if (v.is_number())
        return v.get<double>();
    if (v.is_boolean())
        return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        const auto first = text.find_first_not_of(" \t\n\r\f\v");
        const auto last = text.find_last_not_of(" \t\n\r\f\v");
        if (first != std::string::npos) {
            const std::string t = text.substr(first, last - first + 1);
            double d = 0;
            const auto res = std::from_chars(t.data(), t.data() + t.size(), d);
            if (res.ec == std::errc() && res.ptr == t.data() + t.size())
                return d;
        }
        throw std::invalid_argument("could not convert string to float: '" + text + "'");
    }
    throw std::invalid_argument(std::string("float() argument must be a string or a real number, not '")
                                + v.type_name() + "'");
}

QString last_path_component(const QString& path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
#else
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#endif
    return path.mid(cut + 1);
}

const Json& required(const Json& data, const char* key)
{
    if (!data.is_object() || !data.contains(key))
        throw std::invalid_argument(std::string("missing key '") + key + "'");
    return data.at(key);
}

Json optional_member(const Json& data, const char* key, const Json& def = nullptr)
{
    return data.contains(key) ? data.at(key) : def;
}

// Serialises the record; when it would overflow one APP1 segment, keeps the
// longest prefix of its recognised-text entries that fits.
std::string fitting_record_text(Json& record)
{
    // 46 is the block around the text: 14 bytes of head, 18 of 0th IFD and 14 of Exif IFD, its
    // value field included.
    constexpr size_t room = size_t(kMaxApp1Payload) - 46;
    std::string text = dumps_ascii(record);
    if (text.size() <= room)
        return text;
    // A reference into the record, so each assignment in text_with changes what is serialised
    // next.
    Json& ocr = record["ocr_results"];
    if (!ocr.is_array() || ocr.empty())
        throw std::length_error("record of " + std::to_string(text.size()) + " bytes does not fit the Exif segment");
    const Json all = ocr;
    const auto text_with = [&](size_t k) {
        ocr = Json(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
        return dumps_ascii(record);
    };
    // lo is proven by the check for zero entries, hi by the full text above. With 10 entries of
    // which 6 fit, the probes are 5 (fits), 7 (too long) and 6 (fits), ending at lo 6 and hi 7.
    size_t lo = 0;  // fits?
    size_t hi = all.size();  // known not to fit
    if (text_with(0).size() > room)
        throw std::length_error("record of " + std::to_string(text.size()) + " bytes does not fit the Exif segment");
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (text_with(mid).size() <= room)
            lo = mid;
        else
            hi = mid;
    }
    // The last probe may have been a longer prefix that failed, so the record is set to lo entries
    // again.
    text = text_with(lo);
    logger().warning("make_exif_dict record trimmed to " + std::to_string(lo) + " of " + std::to_string(all.size())
                     + " recognised-text entries to fit the Exif segment");
    return text;
}

// Copies the input members and adds facts read from the file. Optional members that are stored but
// missing from the input become null (ocr_results an empty list), so readers find the same set of
// members each time. A missing file_info or coord throws before the disk is touched.
Json build_record(QSize img_size, const Json& data)
{
    const Json file_info = required(data, "file_info");
    const Json coord = required(data, "coord");
    const Json file_path = optional_member(data, "file_path");
    const Json palette = optional_member(data, "palette");
    Json width = optional_member(data, "width");
    Json height = optional_member(data, "height");
    Json ocr_results = optional_member(data, "ocr_results", Json::array());
    Json ocr_error_messages = optional_member(data, "ocr_error_messages");

    if (truthy(ocr_results)) {
        try {
            ocr_results = convert_ocr_results_to_float(ocr_results);
        } catch (const std::invalid_argument& error) {
            // A failed text recognition leaves its failure text where the
            // entries would be. The picture itself was analysed: the record is
            // written without recognised text (as the database stores it) and
            // the failure is kept as the record's error text.
            const std::string why = ocr_results.is_string() ? ocr_results.get<std::string>() : error.what();
            logger().warning("make_exif_dict no recognised text kept: " + why);
            if (ocr_error_messages.is_null())
                ocr_error_messages = why;
            ocr_results = nullptr;
        }
    }

    // Only width decides: when it is missing, both numbers come from the file's header, or from
    // img_size if that fails. A given height is then replaced too, so that the two belong to one
    // source.
    if (width.is_null()) {
        try {
            if (!file_path.is_string())
                throw std::invalid_argument("file_path is not a path");
            const QSize size = probe_image_size(QString::fromStdString(file_path.get<std::string>()));
            width = size.width();
            height = size.height();
        } catch (const std::exception& error) {
            width = img_size.width();
            height = img_size.height();
            oriventa::console_line(QStringLiteral("make_exif_dict %1 %2 %3")
                                       .arg(img_size.width())
                                       .arg(img_size.height())
                                       .arg(QString::fromUtf8(error.what())));
        }
    }
    // The path is needed even when the size came from img_size, since the time, size text and name
    // below derive from it. Throwing here makes make_exif_dict return the empty block.
    if (!file_path.is_string())
        throw std::invalid_argument("file_path is not a path");
    const QString path = QString::fromStdString(file_path.get<std::string>());

    Json record = Json::object();
    record["update_time"] = get_update_time(path).toStdString();
    record["file_info"] = file_info;
    record["file_size"] = get_file_size(path).toStdString();
    record["resolution"] = py_str(width) + "x" + py_str(height);
    record["file_name"] = last_path_component(path).toStdString();
    record["coord"] = coord;
    record["ocr_results"] = ocr_results;
    record["ocr_error_messages"] = ocr_error_messages;
    record["palette"] = palette;
    return record;
}

} // namespace

QByteArray empty_exif_block()
{
    QByteArray out = block_head();
    put16(out, 0);
    put32(out, 0);
    return out;
}

QByteArray exif_block_with_comment(const QByteArray& record_bytes)
{
    QByteArray out = block_head();
    put16(out, 1);                 // 0th IFD: one entry
    put16(out, 34665);             // Exif IFD pointer
    put16(out, 4);
    put32(out, 1);
    // Offset of the Exif IFD from "MM": 8 + 2 (count) + 12 (entry) + 4 (next IFD) = 26.
    put32(out, 26);
    put32(out, 0);                 // no 1st IFD
    put16(out, 1);                 // Exif IFD: one entry
    put16(out, 37510);             // UserComment, no character-code header
    put16(out, 7);
    put32(out, std::uint32_t(record_bytes.size()));
    // TIFF keeps a value of up to four bytes in the entry itself, left-aligned and padded here
    // with zeros; a longer one is reached by its offset.
    if (record_bytes.size() <= 4) {
        QByteArray inline_value = record_bytes;
        inline_value.append(4 - record_bytes.size(), '\0');
        out += inline_value;
    } else {
        // The text starts right after this field, at 26 + 2 + 12 = 40 from "MM".
        put32(out, 40);
        out += record_bytes;
    }
    return out;
}

QByteArray make_exif_dict(QSize img_size, const Json& data)
{
    try {
        Json record = build_record(img_size, data);
        const std::string text = fitting_record_text(record);
        return exif_block_with_comment(QByteArray::fromStdString(text));
    } catch (const std::exception& error) {
        logger().error(std::string("make_exif_dict ") + error.what());
        return empty_exif_block();
    }
}

QByteArray make_exif_dict(const QImage& img, const Json& data)
{
    return make_exif_dict(img.size(), data);
}

Json get_exif_data(const QString& thumbnail_path)
{
    try {
        const QByteArray comment = exif_user_comment(read_jpeg_exif_payload(thumbnail_path));
        // The JSON parser would skip a UTF-8 byte order mark without complaint, so a comment that
        // begins with one is turned away here.
        if (comment.isEmpty() || comment.startsWith("\xEF\xBB\xBF"))
            return Json::object();
        // Stateless makes a sequence cut off at the end count as an error instead of being held
        // for a next call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoding runs only when the result is turned into a QString, so this variable is
        // needed for hasError() to mean anything, although the text is not used again.
        const QString text = decoder.decode(comment);
        if (decoder.hasError())
            return Json::object();
        Json parsed = Json::parse(comment.constData(), comment.constData() + comment.size(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return Json::object();
        return parsed;
    } catch (...) {
        return Json::object();
    }
}

// Checks and converts level by level: list, entry, box, point, coordinate. One unsuitable part
// throws and drops the whole list. build_record may store the exception text in the record, so the
// wording here is data as well. [[[[1, 2], [3, 4]], "Hi", "0.9"]] becomes [[[[1.0, 2.0], [3.0,
// 4.0]], "Hi", 0.9]].
Json convert_ocr_results_to_float(const Json& ocr_results)
{
    if (ocr_results.is_string()) {
        const std::string& text = ocr_results.get_ref<const std::string&>();
        if (text.empty())
            return Json::array();
        throw std::invalid_argument("not enough values to unpack (expected 3, got 1)");
    }
    if (!ocr_results.is_array())
        throw std::invalid_argument(std::string("'") + ocr_results.type_name() + "' object is not iterable");
    Json result = Json::array();
    for (const Json& entry : ocr_results) {
        if (!entry.is_array())
            throw std::invalid_argument(entry.is_string() ? "not enough values to unpack (expected 3, got 1)"
                                                          : std::string("cannot unpack non-iterable ")
                                                                + entry.type_name() + " object");
        if (entry.size() != 3)
            throw std::invalid_argument((entry.size() < 3 ? "not enough values to unpack (expected 3, got "
                                                          : "too many values to unpack (expected 3, got ")
                                        + std::to_string(entry.size()) + ")");
        const Json& box = entry[0];
        if (!box.is_array())
            throw std::invalid_argument(std::string("'") + box.type_name() + "' object is not iterable");
        Json new_box = Json::array();
        for (const Json& point : box) {
            if (!point.is_array())
                throw std::invalid_argument(std::string("'") + point.type_name() + "' object is not iterable");
            Json new_point = Json::array();
            for (const Json& coordinate : point)
                new_point.push_back(to_float(coordinate));
            new_box.push_back(std::move(new_point));
        }
        result.push_back(Json::array({std::move(new_box), entry[1], to_float(entry[2])}));
    }
    return result;
}

// Works down recursively, so one unsupported value at any depth throws for the whole tree.
Json ensure_serializable(const QVariant& obj)
{
    const auto type_id = obj.typeId();
    if (type_id == QMetaType::QVariantList || type_id == QMetaType::QStringList) {
        Json out = Json::array();
        for (const QVariant& item : obj.toList())
            out.push_back(ensure_serializable(item));
        return out;
    }
    if (type_id == QMetaType::QVariantMap) {
        Json out = Json::object();
        const QVariantMap map = obj.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            out[it.key().toStdString()] = ensure_serializable(it.value());
        return out;
    }
    if (type_id == QMetaType::QVariantHash) {
        Json out = Json::object();
        const QVariantHash hash = obj.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            out[it.key().toStdString()] = ensure_serializable(it.value());
        return out;
    }
    // Signed and unsigned integers take separate paths so that values above the signed 64-bit
    // maximum keep their number.
    switch (type_id) {
    case QMetaType::Double:
    case QMetaType::Float:
        return obj.toDouble();
    case QMetaType::Bool:
        return obj.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return obj.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return obj.toULongLong();
    case QMetaType::QString:
        return obj.toString().toStdString();
    default:
        break;
    }
    // Null and invalid values print as None. The metatype name is asked for only when the variant
    // is valid, since an invalid one has no name to build a string from.
    const std::string text = obj.isValid() && !obj.isNull() ? obj.toString().toStdString() : std::string("None");
    const std::string type = obj.isValid() ? obj.metaType().name() : "<class 'NoneType'>";
    throw std::invalid_argument(text + " Type " + type + " not serializable");
}
