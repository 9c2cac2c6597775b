/*
 * Turns text into basic tokens, held as sequences of code points so that one element is one
 * character. QString or UTF-8 input is first brought to that form; BasicTokenizer::tokenize then
 * cleans it, puts spaces around CJK ideographs, splits at white space, lower-cases and strips
 * accents if asked, and cuts at punctuation. The order matters, since the spaces added around
 * ideographs are what the split then cuts at. A separate check compares the casing flag with the
 * checkpoint's folder name.
 */
#include "modules/model_inference/basic_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <regex>
#include <stdexcept>

namespace oriventa::model_inference::clip_tokenizer {
namespace {

icu::UnicodeString to_icu(const Text& text)
{
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                         static_cast<int32_t>(text.size()));
}

Text from_icu(const icu::UnicodeString& s)
{
    Text out;
    out.reserve(static_cast<size_t>(s.length()));
    // The index counts UTF-16 units, so it moves by 2 past a surrogate pair: U+1F600 takes units 0
    // and 1 and gives one element.
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// Full default lower-case mapping without locale tailoring (the root
// locale): one character may become several, and a final capital sigma
// becomes U+03C2.
Text lower(const Text& text)
{
    icu::UnicodeString s = to_icu(text);
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

Text nfd(const Text& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("Unicode normalisation data unavailable: ") + u_errorName(status));
    const icu::UnicodeString out = n->normalize(to_icu(text), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(status));
    return from_icu(out);
}

}  // namespace

std::string to_utf8(const Text& text)
{
    std::string out;
    to_icu(text).toUTF8String(out);
    return out;
}

QString to_qstring(const Text& text)
{
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

Text convert_to_unicode(const QString& text)
{
    // An unpaired surrogate comes out as U+FFFD, which _clean_text later drops.
    const QList<uint> ucs4 = text.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

Text convert_to_unicode(const Text& text)
{
    return text;
}

Text convert_to_unicode(std::string_view bytes)
{
    Text out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte fixes the length and the first bits. 0xC0 and 0xC1 could only start
        // overlong forms and 0xF5 and up would pass U+10FFFF; for those, as for a stray
        // continuation byte, len stays 0 and the byte is dropped.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        }
        // The length test comes first, so a sequence cut off at the end is not read past `n`. For
        // E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
        bool valid = len > 0 && i + len <= n;
        for (int k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are not
        // valid in UTF-8 either: ED A0 80 gives 0xD800.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            // Drop one byte and look again: continuation bytes can never
            // start a character, so this drops whole invalid runs.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

Text convert_to_unicode(const QByteArray& bytes)
{
    return convert_to_unicode(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

Text printable_text(const QString& text)
{
    return convert_to_unicode(text);
}

Text printable_text(std::string_view bytes)
{
    return convert_to_unicode(bytes);
}

// Wider than _is_whitespace: the separators U+2028 and U+2029, for instance, pass _clean_text
// unchanged and still split words here.
bool is_split_whitespace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
           || c == 0x3000;
}

std::vector<Text> whitespace_tokenize(const Text& text)
{
    std::vector<Text> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_split_whitespace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !is_split_whitespace(text[i]))
            ++i;
        if (i > start)
            out.emplace_back(text, start, i - start);
    }
    return out;
}

bool _is_whitespace(char32_t c)
{
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r')
        return true;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Tab, line feed and carriage return are control characters to Unicode; they are exempt so that
// _clean_text turns them into spaces instead of joining the words on both sides.
bool _is_control(char32_t c)
{
    if (c == U'\t' || c == U'\n' || c == U'\r')
        return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// The ASCII ranges are needed beside the Unicode category: $, + and ^ are symbols there, not
// punctuation, yet have to split words too.
bool _is_punctuation(char32_t c)
{
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
        return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

std::vector<Text> BasicTokenizer::tokenize(const Text& input) const
{
    Text text = convert_to_unicode(input);
    text = _clean_text(text);
    text = _tokenize_chinese_chars(text);
    std::vector<Text> split_tokens;
    for (Text token : whitespace_tokenize(text)) {
        // Lower-casing comes first because it can itself produce a combining mark: U+0130 becomes
        // i plus U+0307, which the accent pass then removes. A token of such marks alone ends up
        // empty and yields no piece.
        if (do_lower_case) {
            token = lower(token);
            token = _run_strip_accents(token);
        }
        for (auto& piece : _run_split_on_punc(token))
            split_tokens.push_back(std::move(piece));
    }
    // Joining and splitting again ensures that no returned token is empty or holds white space.
    Text joined;
    for (size_t i = 0; i < split_tokens.size(); ++i) {
        if (i)
            joined.push_back(U' ');
        joined += split_tokens[i];
    }
    return whitespace_tokenize(joined);
}

// Decomposition separates é into e and U+0301, and the mark is dropped. The rest is not
// recomposed, so a Hangul syllable leaves as separate jamo, and a vocabulary has to hold that form
// to match.
Text BasicTokenizer::_run_strip_accents(const Text& text) const
{
    Text out;
    for (char32_t c : nfd(text))
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK)
            out.push_back(c);
    return out;
}

// Each punctuation character is a piece of its own: "a.b!!" gives a, ., b, !, !. The flag starts
// true so that back() is never called on an empty vector.
std::vector<Text> BasicTokenizer::_run_split_on_punc(const Text& text) const
{
    std::vector<Text> out;
    bool start_new_word = true;
    for (char32_t c : text) {
        if (_is_punctuation(c)) {
            out.emplace_back(1, c);
            start_new_word = true;
        } else {
            if (start_new_word)
                out.emplace_back();
            start_new_word = false;
            out.back().push_back(c);
        }
    }
    return out;
}

Text BasicTokenizer::_tokenize_chinese_chars(const Text& text) const
{
    Text out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (_is_chinese_char(c)) {
            out.push_back(U' ');
            out.push_back(c);
            out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool BasicTokenizer::_is_chinese_char(char32_t cp) const
{
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF)
           || (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F)
           || (cp >= 0x2B820 && cp <= 0x2CEAF) || (cp >= 0xF900 && cp <= 0xFAFF)
           || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Control characters are tested before white space, so a vertical tab goes without leaving a space
// and the words around it join: "a", U+000B, "b" becomes "ab".
Text BasicTokenizer::_clean_text(const Text& text) const
{
    Text out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c == 0 || c == 0xFFFD || _is_control(c))
            continue;
        out.push_back(_is_whitespace(c) ? U' ' : c);
    }
    return out;
}

void validate_case_matches_checkpoint(bool do_lower_case, const QString& init_checkpoint)
{
    if (init_checkpoint.isEmpty())
        return;
    const std::string path = init_checkpoint.toStdString();
    // The group takes the folder name right before the file:
    // /m/cased_L-12_H-768_A-12/bert_model.ckpt gives cased_L-12_H-768_A-12. A path of another
    // shape passes unchecked.
    static const std::regex pattern("^.*?([A-Za-z0-9_-]+)/bert_model.ckpt");
    std::smatch m;
    if (!std::regex_search(path, m, pattern, std::regex_constants::match_continuous))
        return;
    const std::string model_name = m[1].str();
    static const char* lower_models[] = {"uncased_L-24_H-1024_A-16", "uncased_L-12_H-768_A-12",
                                         "multilingual_L-12_H-768_A-12", "chinese_L-12_H-768_A-12"};
    static const char* cased_models[] = {"cased_L-12_H-768_A-12", "cased_L-24_H-1024_A-16",
                                         "multi_cased_L-12_H-768_A-12"};
    auto in = [&model_name](const auto& list) {
        for (const char* name : list)
            if (model_name == name)
                return true;
        return false;
    };
    // Doubles as the verdict: it stays null when flag and model agree or the name is in neither
    // list.
    const char* actual_flag = nullptr;
    const char* case_name = nullptr;
    const char* opposite_flag = nullptr;
    if (in(lower_models) && !do_lower_case) {
        actual_flag = "False", case_name = "lowercased", opposite_flag = "True";
    } else if (in(cased_models) && do_lower_case) {
        actual_flag = "True", case_name = "cased", opposite_flag = "False";
    }
    if (!actual_flag)
        return;
    throw std::invalid_argument(std::string("You passed in `--do_lower_case=") + actual_flag
                                + "` with `--init_checkpoint=" + path + "`. However, `" + model_name
                                + "` seems to be a " + case_name + " model, so you should pass in `--do_lower_case="
                                + opposite_flag
                                + "` so that the fine-tuning matches how the model was pre-training. If this error "
                                  "is wrong, please just comment out this check.");
}

}  // namespace oriventa::model_inference::clip_tokenizer
