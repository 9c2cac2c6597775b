#pragma once
// Job records and progress records are JSON (key order kept) inside each
// process and CBOR on the queues between processes. 64-bit integers travel as
// CBOR integers, never through a double.

#include "modules/settings/setting_manager.h"

#include <QCborValue>

QCborValue json_to_cbor(const Json& value);
// Byte arrays, tags and undefined values have no JSON form and become null.
Json cbor_to_json(const QCborValue& value);
