#pragma once
// The "simple" full-text tokenizer and the SQL function simple_query, for
// Chinese text and file names. Registered in-process on each connection that
// touches the library's full-text tables; nothing is loaded from disk.
//
// Tokens: every CJK ideograph, kana and hangul character on its own; every
// run of letters and digits of any other script (with the combining marks
// that follow them) as one word; everything else separates. Tokens are
// case-folded and compatibility-composed (NFKC_Casefold), so "CAFÉ", a
// "café" typed with a combining accent and full-width "ＣＡＦＥ" meet.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace simple_fts {

struct Token {
    std::string text;  // the folded token
    int start = 0;     // byte offset of the first byte in the input
    int end = 0;       // byte offset one past the last byte
    bool cjk = false;
};

// Longest folded word kept, in bytes; a longer run is indexed (and queried)
// by its head.
inline constexpr std::size_t kMaxWordBytes = 255;

// Splits UTF-8 text the way the tokenizer does. Invalid bytes separate.
std::vector<Token> tokenize(std::string_view text);

// FTS5 query for the user's text: each run of adjacent CJK characters becomes
// one quoted phrase, each other word a quoted prefix term, joined by AND. Text
// without any token gives an expression that matches no row. The result never
// carries an operator taken from the input.
std::string simple_query(std::string_view text);

// Registers the tokenizer "simple" (through the connection's FTS5 API) and the
// function simple_query on one connection. Returns an SQLite result code; on
// failure the connection's error message says why.
int register_simple(sqlite3* db);

}  // namespace simple_fts
