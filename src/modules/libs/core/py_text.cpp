/*
 * Turns numbers and JSON values into text in two styles: Python's str() through py_str, and
 * ASCII-only JSON through dumps_ascii. Both walk nested values recursively and share
 * py_float_repr, so a finite float reads the same in either. They part on what they accept: py_str
 * prints NaN and infinities and copies text bytes unchecked, while the JSON side throws on
 * non-finite numbers and on malformed UTF-8.
 */
#include "modules/libs/core/py_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

// Takes the shortest digits from std::to_chars in scientific form, then places the decimal point
// itself, since the choice between plain and exponent form follows Python's limits and not those
// of to_chars.
std::string py_float_repr(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buf[64];
    // Without a precision argument to_chars writes the fewest digits that read back to the same
    // double; 64 bytes is ample for that.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);

    std::string sign;
    // Taken off the text rather than tested by value < 0, so negative zero keeps its sign and
    // gives "-0.0".
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    const std::string mantissa = sci.substr(0, epos);
    // stoi accepts the sign and leading zeros: "+16" gives 16, "-05" gives -5.
    const int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    // One digit must remain, so that zero still has its "0".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    // decpt: the value is 0.<digits> x 10^decpt.
    const int decpt = exponent + 1;
    // For 123.5 the scientific text is 1.235e+02, so digits is "1235", decpt 3 and ndigits 4, and
    // the last branch gives "123.5".
    const int ndigits = static_cast<int>(digits.size());
    std::string out;
    // Plain form covers 0.0001 (decpt -3) up to below 1e16 (decpt 16). 0.00001 has decpt -4 and
    // becomes "1e-05"; 1e16 has decpt 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out = digits.substr(0, 1);
        if (ndigits > 1)
            out += "." + digits.substr(1);
        const int e = decpt - 1;
        char ebuf[16];
        // At least two exponent digits, more when needed: "e-05", "e+100".
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
        out += ebuf;
    } else if (decpt <= 0) {
        // 0.05 has digits "5" and decpt -1, so one zero goes between the point and the 5.
        out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (decpt >= ndigits) {
        // A whole number is padded up to its point and keeps ".0" to show it is a float: 1200.0
        // has digits "12" and decpt 4, giving "1200.0".
        out = digits + std::string(static_cast<size_t>(decpt - ndigits), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
    return sign + out;
}

namespace {

// Single quotes by default; double quotes when the text holds a single quote and no double one, so
// it's needs no backslash. With both kinds inside, single quotes are used and the inner ones
// escaped.
std::string py_quote(const std::string& text)
{
    // Enough for the rare container inside a formatted size; not a full repr.
    const char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\' || c == quote)
            out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

// The form a value takes inside a list or map, where text is quoted: ["a", null] prints as ['a',
// None]. It and py_str call each other for nested containers.
std::string py_repr(const Json& value)
{
    return value.is_string() ? py_quote(value.get<std::string>()) : py_str(value);
}

// Decodes one UTF-8 sequence starting at text[i]; advances i. Throws on
// malformed input.
char32_t next_code_point(const std::string& text, size_t& i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        throw std::invalid_argument("text is not valid UTF-8");
    }
    // The last continuation byte sits at i + extra and must lie inside the text, so a sequence cut
    // off at the end throws before it is read.
    if (i + static_cast<size_t>(extra) >= text.size())
        throw std::invalid_argument("text is not valid UTF-8");
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + static_cast<size_t>(k));
        if ((b & 0xC0) != 0x80)
            throw std::invalid_argument("text is not valid UTF-8");
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs 1, 2 or 3 continuation bytes. A longer spelling than needed
    // is rejected: C0 AF decodes to 0x2F, below 0x80.
    static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw std::invalid_argument("text is not valid UTF-8");
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

void append_u_escape(std::string& out, unsigned unit)
{
    char buf[16];  // callers pass UTF-16 units, so four digits always suffice
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

void dump_string(std::string& out, const std::string& text)
{
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        default:
            // DEL (0x7F) is left out of the printable range and is escaped like the other control
            // characters.
            if (cp >= 0x20 && cp < 0x7F) {
                out += static_cast<char>(cp);
            } else if (cp < 0x10000) {
                append_u_escape(out, static_cast<unsigned>(cp));
            } else {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
            }
        }
    }
    out += '"';
}

void dump(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum print in full.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            throw std::invalid_argument("Out of range float values are not JSON compliant: " + py_float_repr(d));
        out += py_float_repr(d);
        break;
    }
    case Json::value_t::string: dump_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            dump(out, item);
        }
        out += ']';
        break;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            dump_string(out, key);
            out += ": ";
            dump(out, item);
        }
        out += '}';
        break;
    }
    // Reached by the types JSON text has no form for, such as the library's binary values.
    default:
        throw std::invalid_argument(std::string("Object of type ") + value.type_name() + " is not JSON serializable");
    }
}

} // namespace

std::string py_str(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return py_float_repr(value.get<double>());
    // Text at the top level is returned without quotes; only inside a container does py_repr add
    // them.
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += py_repr(item);
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += py_quote(key) + ": " + py_repr(item);
        }
        return out + "}";
    }
    default: return value.dump();
    }
}

std::string dumps_ascii(const Json& value)
{
    // Built in a local string, so when dump throws halfway the caller gets no partial text.
    std::string out;
    dump(out, value);
    return out;
}
