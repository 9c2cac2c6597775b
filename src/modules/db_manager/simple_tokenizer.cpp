#include "modules/db_manager/simple_tokenizer.h"

#include <cstring>
#include <new>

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

bool is_cjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x2FDF)      // radicals
        || (c >= 0x3005 && c <= 0x3007)      // 々 〆 〇
        || (c >= 0x3040 && c <= 0x30FF)      // kana
        || (c >= 0x3100 && c <= 0x312F)      // bopomofo
        || (c >= 0x31A0 && c <= 0x31BF)
        || (c >= 0x31F0 && c <= 0x31FF)
        || (c >= 0x3400 && c <= 0x4DBF)      // extension A
        || (c >= 0x4E00 && c <= 0x9FFF)      // unified ideographs
        || (c >= 0xAC00 && c <= 0xD7AF)      // hangul syllables
        || (c >= 0xF900 && c <= 0xFAFF)      // compatibility ideographs
        || (c >= 0x20000 && c <= 0x3134F);   // extensions B to G
}

// ASCII letter or digit, lower-cased; full-width forms (common in Chinese
// text) fold to their ASCII twins. Returns 0 for anything else.
char word_char(char32_t c)
{
    if (c >= 0xFF10 && c <= 0xFF19)
        c = c - 0xFF10 + U'0';
    else if (c >= 0xFF21 && c <= 0xFF3A)
        c = c - 0xFF21 + U'A';
    else if (c >= 0xFF41 && c <= 0xFF5A)
        c = c - 0xFF41 + U'a';
    if (c >= U'0' && c <= U'9')
        return static_cast<char>(c);
    if (c >= U'a' && c <= U'z')
        return static_cast<char>(c);
    if (c >= U'A' && c <= U'Z')
        return static_cast<char>(c - U'A' + U'a');
    return 0;
}

// Calls emit(text, start, end, cjk) for each token; stops when emit returns
// false. Shared by the tokenizer and simple_query so both split alike.
template <typename Emit>
void split(std::string_view text, Emit&& emit)
{
    std::string word;
    int word_start = -1;
    int word_end = 0;
    const auto flush = [&]() -> bool {
        if (word_start < 0)
            return true;
        const bool go_on = emit(std::string_view(word), word_start, word_end, false);
        word.clear();
        word_start = -1;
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
        if (const char c = word_char(cp)) {
            if (word_start < 0)
                word_start = start;
            if (word.size() < kMaxWordBytes)
                word.push_back(c);
            word_end = static_cast<int>(pos);
            continue;
        }
        if (!flush())
            return;
        if (is_cjk(cp)) {
            if (!emit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len)), start,
                      static_cast<int>(pos), true))
                return;
        }
    }
    flush();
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
    // Tokens hold only ASCII letters, digits and CJK characters, so a quoted
    // token can never close its quotes or smuggle in an operator.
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
