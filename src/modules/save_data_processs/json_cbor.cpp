/*
 * Converts between Json and QCborValue by recursion, one call per nested element, with null
 * standing in for whatever the other side cannot express.
 */
#include "modules/save_data_processs/json_cbor.h"

#include <QCborArray>
#include <QCborMap>

QCborValue json_to_cbor(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return QCborValue(nullptr);
    case Json::value_t::boolean:
        return QCborValue(value.get<bool>());
    case Json::value_t::number_integer:
        return QCborValue(qint64(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // CBOR integers here are signed 64-bit: 9223372036854775807 stays an integer, while
        // 9223372036854775808 becomes a double, and larger values may be rounded.
        return u <= std::uint64_t(INT64_MAX) ? QCborValue(qint64(u)) : QCborValue(double(u));
    }
    case Json::value_t::number_float:
        return QCborValue(value.get<double>());
    case Json::value_t::string:
        return QCborValue(QString::fromStdString(value.get<std::string>()));
    case Json::value_t::array: {
        QCborArray a;
        for (const Json& v : value)
            a.append(json_to_cbor(v));
        return a;
    }
    case Json::value_t::object: {
        QCborMap m;
        for (auto it = value.begin(); it != value.end(); ++it)
            m.insert(QString::fromStdString(it.key()), json_to_cbor(it.value()));
        return m;
    }
    default:
        return QCborValue(nullptr);
    }
}

Json cbor_to_json(const QCborValue& value)
{
    switch (value.type()) {
    case QCborValue::Integer:
        // Integers come back signed, even if they were unsigned before json_to_cbor.
        return Json(std::int64_t(value.toInteger()));
    case QCborValue::Double:
        return Json(value.toDouble());
    case QCborValue::String:
        return Json(value.toString().toStdString());
    case QCborValue::True:
        return Json(true);
    case QCborValue::False:
        return Json(false);
    case QCborValue::Array: {
        // Starting from an explicit array keeps an empty one as [] instead of null; the map case
        // does the same with {}.
        Json a = Json::array();
        for (const QCborValue& v : value.toArray())
            a.push_back(cbor_to_json(v));
        return a;
    }
    case QCborValue::Map: {
        Json o = Json::object();
        // toMap() returns a temporary, so it is kept in a variable for both iterators to refer to
        // the same live map.
        const QCborMap m = value.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            o[it.key().toString().toStdString()] = cbor_to_json(it.value());
        return o;
    }
    default:
        return Json(nullptr);
    }
}
