#include "modules/db_manager/simple_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <cstring>
#include <new>
#include <string>

namespace simple_fts {
namespace {

// Decodes one UTF-8 code point at text[pos]. Returns its length in bytes, or
// 0 for an invalid sequence (the caller then skips one byte).
int decode_utf8(std::string_view text, std::size_t pos, char32_t& cp)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    int len = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + static_cast<std::size_t>(len) > text.size())
        return 0;
    for (int i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(i));
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Characters indexed one by one: Han ideographs, kana, bopomofo and hangul.
// Chinese and Japanese text has no spaces, so a single character is the
// only unit a search can rely on.
bool is_cjk(char32_t c)
{
    if ((c >= 0x2E80 && c <= 0x2FDF)      // radicals
        || (c >= 0x3005 && c <= 0x3007)   // 々 〆 〇
        || (c >= 0x3040 && c <= 0x30FF)   // kana, including ー
        || (c >= 0x3100 && c <= 0x312F)   // bopomofo
        || (c >= 0x31A0 && c <= 0x31BF)
        || (c >= 0x31F0 && c <= 0x31FF))
        return true;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
        return U_SUCCESS(status) && u_isalnum(static_cast<UChar32>(c));
    default:
        return false;
    }
}

// Letters and decimal digits of every script start or continue a word.
bool is_word_char(char32_t c)
{
    return u_isalnum(static_cast<UChar32>(c)) != 0;
}

// Combining marks (accents, vowel signs, dakuten) belong to the character
// before them; alone they separate.
bool is_mark(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Case-folded, compatibility-composed form of one token, so that "CAFÉ",
// "café" typed with a combining accent, and full-width "ＡＢ" index and query
// alike. Cut to kMaxWordBytes on a character boundary.
std::string fold(std::u16string_view raw)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCCasefoldInstance(status);
    std::string out;
    if (U_SUCCESS(status)) {
        icu::UnicodeString folded = norm->normalize(
            icu::UnicodeString(false, raw.data(), static_cast<int32_t>(raw.size())), status);
        if (U_SUCCESS(status))
            folded.toUTF8String(out);
    }
    if (U_FAILURE(status)) {
        out.clear();
        icu::UnicodeString(false, raw.data(), static_cast<int32_t>(raw.size())).toUTF8String(out);
    }
    if (out.size() > kMaxWordBytes) {
        std::size_t cut = kMaxWordBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

void append_utf16(std::u16string& s, char32_t c)
{
    if (c >= 0x10000) {
        c -= 0x10000;
        s.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        s.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        s.push_back(static_cast<char16_t>(c));
    }
}

// Splits text into raw tokens: runs of letters and digits (with the marks
// that follow them) and single CJK characters. Calls
// on_token(raw, start, end, cjk) with the token's characters in UTF-16 and
// its byte span; stops when on_token returns false. Invalid bytes separate.
template <typename OnToken>
void split_raw(std::string_view text, OnToken&& on_token)
{
    std::u16string raw;
    int tok_start = -1;
    int tok_end = 0;
    bool tok_cjk = false;
    // Enough raw input for kMaxWordBytes once folded; a longer run is indexed
    // (and queried) by its head.
    constexpr std::size_t kMaxRawUnits = 4 * kMaxWordBytes;
    const auto flush = [&]() -> bool {
        if (tok_start < 0)
            return true;
        const bool go_on = on_token(std::u16string_view(raw), tok_start, tok_end, tok_cjk);
        raw.clear();
        tok_start = -1;
        return go_on;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const int len = decode_utf8(text, pos, cp);
        const int start = static_cast<int>(pos);
        if (len == 0) {
            if (!flush())
                return;
            ++pos;
            continue;
        }
        pos += static_cast<std::size_t>(len);
        if (is_mark(cp)) {
            if (tok_start >= 0) {
                if (raw.size() < kMaxRawUnits)
                    append_utf16(raw, cp);
                tok_end = static_cast<int>(pos);
            }
            continue;
        }
        if (is_cjk(cp)) {
            if (!flush())
                return;
            append_utf16(raw, cp);
            tok_start = start;
            tok_end = static_cast<int>(pos);
            tok_cjk = true;
            continue;
        }
        if (is_word_char(cp)) {
            if (tok_start >= 0 && tok_cjk && !flush())
                return;
            if (tok_start < 0) {
                tok_start = start;
                tok_cjk = false;
            }
            if (raw.size() < kMaxRawUnits)
                append_utf16(raw, cp);
            tok_end = static_cast<int>(pos);
            continue;
        }
        if (!flush())
            return;
    }
    flush();
}

// Calls emit(text, start, end, cjk) for each folded token; stops when emit
// returns false. Shared by the tokenizer and simple_query so both split
// alike. Folding can turn one character into several (a ligature into its
// letters, a compatibility character into words with spaces), so the folded
// text is split once more: every emitted token then splits into itself again,
// which is what FTS5 does with the quoted terms of simple_query.
template <typename Emit>
void split(std::string_view text, Emit&& emit)
{
    split_raw(text, [&](std::u16string_view raw, int start, int end, bool) {
        const std::string folded = fold(raw);
        bool go_on = true;
        split_raw(folded, [&](std::u16string_view part, int, int, bool cjk) {
            std::string utf8;
            icu::UnicodeString(false, part.data(), static_cast<int32_t>(part.size())).toUTF8String(utf8);
            go_on = emit(std::string_view(utf8), start, end, cjk);
            return go_on;
        });
        return go_on;
    });
}

// ---- FTS5 tokenizer --------------------------------------------------------

struct SimpleTokenizer {
    int unused = 0;
};

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out)
{
    auto* t = new (std::nothrow) SimpleTokenizer;
    if (!t)
        return SQLITE_NOMEM;
    *out = reinterpret_cast<Fts5Tokenizer*>(t);
    return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer* t)
{
    delete reinterpret_cast<SimpleTokenizer*>(t);
}

int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int /*flags*/, const char* text, int n_text,
                       int (*x_token)(void*, int, const char*, int, int, int))
{
    if (!text || n_text <= 0)
        return SQLITE_OK;
    int rc = SQLITE_OK;
    split(std::string_view(text, static_cast<std::size_t>(n_text)),
          [&](std::string_view tok, int start, int end, bool) {
              rc = x_token(ctx, 0, tok.data(), static_cast<int>(tok.size()), start, end);
              return rc == SQLITE_OK;
          });
    return rc;
}

fts5_api* fts5_api_of(sqlite3* db)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

void simple_query_function(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    std::string_view text;
    if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const int n = sqlite3_value_bytes(argv[0]);
        if (p)
            text = std::string_view(p, static_cast<std::size_t>(n));
    }
    try {
        const std::string q = simple_query(text);
        sqlite3_result_text(ctx, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

// An empty phrase: valid FTS5 syntax that no row can match.
constexpr std::string_view kMatchNothing = "\"\"";

}  // namespace

std::vector<Token> tokenize(std::string_view text)
{
    std::vector<Token> out;
    split(text, [&](std::string_view tok, int start, int end, bool cjk) {
        out.push_back(Token{std::string(tok), start, end, cjk});
        return true;
    });
    return out;
}

std::string simple_query(std::string_view text)
{
    // Tokens hold only letters, digits and combining marks, so a quoted token
    // can never close its quotes or smuggle in an operator.
    std::string out;
    bool in_phrase = false;
    int last_end = -1;
    split(text, [&](std::string_view tok, int start, int end, bool cjk) {
        const bool joins_phrase = cjk && in_phrase && start == last_end;
        if (in_phrase && !joins_phrase) {
            out += '"';
            in_phrase = false;
        }
        if (!joins_phrase) {
            if (!out.empty())
                out += " AND ";
            out += '"';
        }
        out.append(tok.data(), tok.size());
        if (cjk) {
            in_phrase = true;
        } else {
            out += "\"*";
        }
        last_end = end;
        return true;
    });
    if (in_phrase)
        out += '"';
    if (out.empty())
        return std::string(kMatchNothing);
    return out;
}

int register_simple(sqlite3* db)
{
    fts5_api* api = fts5_api_of(db);
    if (!api || api->iVersion < 2)
        return SQLITE_ERROR;
    static fts5_tokenizer tokenizer{&tokenizer_create, &tokenizer_delete, &tokenizer_tokenize};
    int rc = api->xCreateTokenizer(api, "simple", nullptr, &tokenizer, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    return sqlite3_create_function_v2(db, "simple_query", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, &simple_query_function, nullptr, nullptr, nullptr);
}

}  // namespace simple_fts
