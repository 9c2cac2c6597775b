/*
 * Converts between Json and Qt's QString and QVariant, walking arrays and objects recursively so
 * that nested values keep their structure. A JSON null and an invalid QVariant stand for each
 * other. Types without a counterpart do not fail: they become an invalid QVariant one way and text
 * the other.
 */
#include "json_util.h"

#include <QVariantList>
#include <QVariantMap>

// A string comes back without quotes, so the string "5" and the number 5 both give 5 and the type
// is lost.
QString json_to_qstring(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_null())
        return {};
    return QString::fromStdString(v.dump());
}

// The text is never parsed: "[1]" becomes a JSON string, not an array.
Json qstring_to_json(const QString& s)
{
    return s.toStdString();
}

QVariant json_to_variant(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(v.get<std::int64_t>());
    // Kept apart from the signed case, so values above the qint64 maximum survive.
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(v.get<std::uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return QString::fromStdString(v.get<std::string>());
    case Json::value_t::array: {
        QVariantList list;
        for (const auto& e : v)
            list << json_to_variant(e);
        return list;
    }
    case Json::value_t::object: {
        // QVariantMap sorts by key, whatever order the object had.
        QVariantMap map;
        for (auto it = v.begin(); it != v.end(); ++it)
            map.insert(QString::fromStdString(it.key()), json_to_variant(it.value()));
        return map;
    }
    default: return {};
    }
}

Json variant_to_json(const QVariant& v)
{
    // Without this test an invalid value would reach the default case and become an empty string.
    if (!v.isValid() || v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short: return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: return v.toULongLong();
    case QMetaType::Float:
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QStringList: {
        Json arr = Json::array();
        for (const auto& s : v.toStringList())
            arr.push_back(s.toStdString());
        return arr;
    }
    case QMetaType::QVariantList: {
        // Starting from an array keeps an empty list as [] instead of null.
        Json arr = Json::array();
        for (const auto& e : v.toList())
            arr.push_back(variant_to_json(e));
        return arr;
    }
    case QMetaType::QVariantMap: {
        Json obj = Json::object();
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            obj[it.key().toStdString()] = variant_to_json(it.value());
        return obj;
    }
    default: return v.toString().toStdString();
    }
}
