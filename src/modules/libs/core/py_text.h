#pragma once
// Number and JSON text in the forms stored files and tiles already carry:
// floats as the shortest text that reads back to the same value, JSON with
// ", " / ": " separators and every non-ASCII character escaped.

#include "modules/settings/setting_manager.h"

#include <QString>

#include <string>

// Shortest round-trip text of a double: "12.0", "0.9731", "1e-05", "1.5e+16",
// "inf", "-inf", "nan".
std::string py_float_repr(double value);

// str() of a JSON value as a script would print it: integers in decimal,
// floats by py_float_repr, null as "None", booleans "True"/"False", text as
// it is, lists and maps in their bracketed form.
std::string py_str(const Json& value);

// Compact ASCII-only JSON: ", " between elements and members, ": " after
// keys, non-ASCII as \uXXXX (lowercase hex, surrogate pairs beyond U+FFFF).
// Throws std::invalid_argument for text that is not UTF-8 and for NaN or
// infinite numbers, which JSON cannot represent.
std::string dumps_ascii(const Json& value);
