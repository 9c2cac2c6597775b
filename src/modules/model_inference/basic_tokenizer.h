#pragma once

// First stage of the text model's tokenizer: cleaning, CJK spacing,
// lower-casing with accent stripping and punctuation splitting. Texts are
// sequences of code points (std::u32string); Unicode data comes from ICU.

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace oriventa::model_inference::clip_tokenizer {

using Text = std::u32string;

// A text unchanged, as code points.
Text convert_to_unicode(const QString& text);
Text convert_to_unicode(const Text& text);
// A byte string decoded as UTF-8; bytes that are not valid UTF-8 are dropped.
Text convert_to_unicode(std::string_view bytes);
Text convert_to_unicode(const QByteArray& bytes);
// The same as convert_to_unicode.
Text printable_text(const QString& text);
Text printable_text(std::string_view bytes);

// Trims white space and splits at every run of it; no empty pieces.
std::vector<Text> whitespace_tokenize(const Text& text);

bool _is_whitespace(char32_t c);
bool _is_control(char32_t c);
bool _is_punctuation(char32_t c);
// The white space of whitespace_tokenize (Zs and the bidi classes WS, B, S).
bool is_split_whitespace(char32_t c);

// Throws std::invalid_argument when `do_lower_case` does not fit the casing
// of the published BERT checkpoint named in `init_checkpoint`.
void validate_case_matches_checkpoint(bool do_lower_case, const QString& init_checkpoint);

class BasicTokenizer {
public:
    explicit BasicTokenizer(bool do_lower_case = true) : do_lower_case(do_lower_case) {}

    // Basic tokens of `text` in order. Never throws.
    std::vector<Text> tokenize(const Text& text) const;

    Text _run_strip_accents(const Text& text) const;
    std::vector<Text> _run_split_on_punc(const Text& text) const;
    Text _tokenize_chinese_chars(const Text& text) const;
    bool _is_chinese_char(char32_t cp) const;
    Text _clean_text(const Text& text) const;

    const bool do_lower_case;
};

// Helpers shared with the WordPiece stage.
std::string to_utf8(const Text& text);
QString to_qstring(const Text& text);

}  // namespace oriventa::model_inference::clip_tokenizer
