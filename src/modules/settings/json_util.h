#pragma once
// Conversions between the settings' JSON values and Qt types.

#include "setting_manager.h"

#include <QString>
#include <QVariant>

QString json_to_qstring(const Json& v);
Json qstring_to_json(const QString& s);
// Objects become QVariantMap (key order is lost: use Json where order matters),
// arrays QVariantList, integers qint64/quint64 (never through double).
QVariant json_to_variant(const Json& v);
Json variant_to_json(const QVariant& v);
