/*
 * Turns one loosely typed JSON record from the analysis pipeline into a FileRecord, or throws a
 * DbError that names the offending key. file_record_from_json drives the reading: small helpers
 * look a key up, treat null like a missing key, and convert the value. Required fields throw when
 * absent, while optional ones stay empty. Near-duplicate frames leave early with nothing but their
 * flag set, so del_key must be tested before other fields are used.
 */
#include "modules/db_manager/file_record.h"

#include "modules/db_manager/db_error.h"
#include "modules/libs/log/logger.h"

#include <cmath>
#include <limits>

namespace {

// Being noreturn, it lets as_integer end on this call without a return value, and lets callers
// dereference a pointer after their null check.
[[noreturn]] void bad_record(const char* key, const QString& why)
{
    throw DbError(QStringLiteral("add_data_batch: record key '%1' %2").arg(QString::fromUtf8(key), why),
                  SQLITE_MISMATCH);
}

// Returns a pointer into the record, not a copy, so it is valid only while the record lives
// unchanged. nullptr means the key is absent; a null value still gives a pointer, which is why
// callers test both.
const Json* member(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

qint64 as_integer(const Json& v, const char* key)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    // Has to come before the integer test, which also accepts unsigned values and would skip the
    // range check.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            bad_record(key, QStringLiteral("is out of the 64-bit range"));
        return static_cast<qint64>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Whole seconds and pixels arrive as floats from some readers; NaN,
        // infinities and values past the 64-bit range have no integer form.
        const double d = v.get<double>();
        // The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side and >=
        // on the other. The largest qint64 has no exact double and would round up to 2^63.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            bad_record(key, QStringLiteral("is out of the 64-bit range"));
        // The cast drops the fraction toward zero: 12.9 becomes 12 and -1.5 becomes -1.
        return static_cast<qint64>(d);
    }
    bad_record(key, QStringLiteral("is not a number"));
}

qint64 required_integer(const Json& record, const char* key)
{
    const Json* v = member(record, key);
    if (!v || v->is_null())
        bad_record(key, QStringLiteral("is missing"));
    return as_integer(*v, key);
}

QString required_text(const Json& record, const char* key)
{
    const Json* v = member(record, key);
    if (!v || v->is_null())
        bad_record(key, QStringLiteral("is missing"));
    if (!v->is_string())
        bad_record(key, QStringLiteral("is not text"));
    return QString::fromStdString(v->get<std::string>());
}

std::optional<qint64> optional_integer(const Json& record, const char* key)
{
    const Json* v = member(record, key);
    if (!v || v->is_null())
        return std::nullopt;
    return as_integer(*v, key);
}

// Never throws for an unexpected type: a value that is not text is kept as its JSON text, so the
// number 5 reads as "5".
QString optional_text(const Json& record, const char* key)
{
    const Json* v = member(record, key);
    if (!v || v->is_null())
        return {};
    if (v->is_string())
        return QString::fromStdString(v->get<std::string>());
    return QString::fromStdString(v->dump());
}

// Every row must hold exactly three numbers. An empty array passes and gives a matrix without
// rows, which differs from the unset matrix of a missing key.
ColorMatrix read_matrix(const Json& v)
{
    if (!v.is_array())
        bad_record("color_lab_matrix", QStringLiteral("is not a k×3 matrix"));
    ColorMatrix matrix;
    matrix.reserve(v.size());
    for (const Json& row : v) {
        if (!row.is_array() || row.size() != 3)
            bad_record("color_lab_matrix", QStringLiteral("is not a k×3 matrix"));
        std::array<double, 3> values{};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!row[i].is_number())
                bad_record("color_lab_matrix", QStringLiteral("holds a value that is not a number"));
            values[i] = row[i].get<double>();
        }
        matrix.push_back(values);
    }
    return matrix;
}

std::vector<QString> read_ocr(const Json& v, const QString& file_name)
{
    std::vector<QString> texts;
    if (v.is_null())
        return texts;
    if (v.is_string()) {
        // The recogniser's failure text stands where the list would be: the
        // picture simply has no recognised text. An empty text is just none.
        if (v.get_ref<const std::string&>().empty())
            return texts;
        logger().warning(QStringLiteral("add_data_batch: text recognition failed for %1: %2")
                             .arg(file_name, QString::fromStdString(v.get<std::string>())));
        return texts;
    }
    if (!v.is_array())
        bad_record("ocr_results", QStringLiteral("is neither a list nor a text"));
    texts.reserve(v.size());
    for (const Json& entry : v) {
        // Only the second value of an entry is read, so two values are the minimum and further
        // ones are ignored.
        if (!entry.is_array() || entry.size() < 2)
            bad_record("ocr_results", QStringLiteral("holds an entry without a recognised text"));
        if (!entry[1].is_string())
            bad_record("ocr_results", QStringLiteral("holds a recognised text that is not text"));
        texts.push_back(QString::fromStdString(entry[1].get<std::string>()));
    }
    return texts;
}

}  // namespace

FileRecord file_record_from_json(const Json& record)
{
    if (!record.is_object())
        throw DbError(QStringLiteral("add_data_batch: a file record is not a map"), SQLITE_MISMATCH);
    FileRecord r;
    // A near-duplicate frame is skipped before anything else of it is read.
    r.del_key = optional_integer(record, "del_key").value_or(0) != 0;
    if (r.del_key)
        return r;
    r.file_id = required_integer(record, "file_id");
    r.folder_id = required_integer(record, "folder_id");
    r.file_name = required_text(record, "file_name");
    r.file_path_split = required_text(record, "file_path_split");
    r.frame_second = optional_integer(record, "frame_second");
    // file_info is an optional, so it is assigned only when a value exists; otherwise a missing
    // key would become a present but empty text.
    if (const Json* info = member(record, "file_info"); info && !info->is_null())
        r.file_info = optional_text(record, "file_info");
    r.status = optional_integer(record, "status");
    r.width = optional_integer(record, "width");
    r.height = optional_integer(record, "height");
    r.tag = optional_text(record, "tag");
    if (const Json* m = member(record, "color_lab_matrix"); m && !m->is_null())
        r.color_lab_matrix = read_matrix(*m);
    // Null needs no test here because read_ocr returns an empty list for it. file_name has to be
    // read earlier, as the warning in read_ocr names it.
    if (const Json* ocr = member(record, "ocr_results"))
        r.ocr_texts = read_ocr(*ocr, r.file_name);
    r.text_content = optional_text(record, "text_content");
    return r;
}
