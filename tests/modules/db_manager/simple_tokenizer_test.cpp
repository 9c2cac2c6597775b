// The "simple" tokenizer and simple_query, alone and inside an FTS5 table.

#include "modules/db_manager/simple_tokenizer.h"
#include "modules/db_manager/sqlite_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text is a std::string because some cases hold bytes that are not valid UTF-8; name only
// labels a failure.
struct TokenCase {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
};

// Keeps the token texts and drops offsets and the cjk flag, which OffsetsPointAtTheOriginalBytes
// checks.
std::vector<std::string> texts(const std::vector<simple_fts::Token>& tokens)
{
    std::vector<std::string> out;
    for (const auto& t : tokens)
        out.push_back(t.text);
    return out;
}

TEST(SimpleTokenizer, SplitsCjkCharactersAndAsciiWords)
{
    // A run of letters and digits is one token, while each CJK character is a token of its own, so
    // "abc123中" gives "abc123" and "中". Bytes that form no valid character separate words like
    // punctuation does. The literal with \xfe is split in two because the hex escape would
    // otherwise swallow the "cd" after it.
    const TokenCase cases[] = {
        {"camera_name", "IMG_20230514_093012.JPG", {"img", "20230514", "093012", "jpg"}},
        {"chinese_each_char", "发票金额", {"发", "票", "金", "额"}},
        {"mixed_runs", "微信图片abc123中", {"微", "信", "图", "片", "abc123", "中"}},
        {"punctuation_separates", "a-b.c,d!e", {"a", "b", "c", "d", "e"}},
        {"cjk_punctuation_separates", "你好，世界。", {"你", "好", "世", "界"}},
        {"fullwidth_folds", "ＡＢ１２", {"ab12"}},
        {"kana_and_hangul", "カメラ사진", {"カ", "メ", "ラ", "사", "진"}},
        {"latin_accents_stay", "café", {"café"}},
        {"only_separators", " ._-()\"'*:", {}},
        {"empty", "", {}},
        {"invalid_utf8_separates", std::string("ab\xff\xfe" "cd"), {"ab", "cd"}},
        {"truncated_sequence", std::string("x\xe4\xb8"), {"x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(simple_fts::tokenize(c.text)), c.tokens) << c.name;
}

TEST(SimpleTokenizer, EveryScriptFormsWordsCaseFolded)
{
    // Upper and lower case, composed and decomposed accents must end in the same token: "cafe"
    // plus a combining accent becomes "café", and a capital sigma at the end of a word becomes
    // "σ". A mark belongs to the word of the letter before it; without such a letter it only
    // separates.
    const TokenCase cases[] = {
        {"cyrillic", "Москва.jpg", {"москва", "jpg"}},
        {"greek_final_sigma", "ΟΔΟΣ Ελλάδα", {"οδοσ", "ελλάδα"}},
        {"arabic", "صورة_٢٠٢٣", {"صورة", "٢٠٢٣"}},
        {"thai_vowel_marks_stay", "กรุงเทพ 2024", {"กรุงเทพ", "2024"}},
        {"hebrew", "ירושלים", {"ירושלים"}},
        {"accented_upper", "CAFÉ Über", {"café", "über"}},
        {"combining_accent_composes", "cafe\xcc\x81", {"café"}},
        {"devanagari_signs", "नमस्ते", {"नमस्ते"}},
        {"lone_mark_separates", "\xcc\x81x", {"x"}},
        {"kana_dakuten_stays", "か\xe3\x82\x99", {"が"}},
        {"ligature_splits_into_letters", "\xef\xac\x81le", {"file"}},
        {"cjk_beside_cyrillic", "照片Москва", {"照", "片", "москва"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(simple_fts::tokenize(c.text)), c.tokens) << c.name;
}

TEST(SimpleTokenizer, EveryTokenSplitsIntoItselfAgain)
{
    // FTS5 runs the quoted terms of simple_query through the tokenizer once
    // more: a token that split differently could never be found.
    for (const char* text : {"Москва ΟΔΟΣ café Straße ﬁle ＡＢ１２ ㍻ ﷺ ½ नमस्ते 發票"}) {
        for (const auto& t : simple_fts::tokenize(text)) {
            EXPECT_EQ(texts(simple_fts::tokenize(t.text)), std::vector<std::string>{t.text}) << t.text;
        }
    }
}

TEST(SimpleTokenizer, OffsetsPointAtTheOriginalBytes)
{
    // Offsets count UTF-8 bytes and the end is exclusive. "Ab" is [0, 2), the two Chinese
    // characters take three bytes each, [3, 6) and [6, 9), the hyphen is byte 9, and "x9" is [10,
    // 12).
    const std::string text = "Ab 中文-x9";
    const auto tokens = simple_fts::tokenize(text);
    ASSERT_EQ(tokens.size(), 4u);
    for (const auto& t : tokens) {
        const std::string original = text.substr(static_cast<std::size_t>(t.start),
                                                 static_cast<std::size_t>(t.end - t.start));
        // A word token is case-folded, so only its lowered original equals the token text; a CJK
        // token in this text equals its bytes as they stand.
        if (t.cjk)
            EXPECT_EQ(original, t.text);
        else
            EXPECT_EQ(QString::fromStdString(original).toLower().toStdString(), t.text);
    }
    EXPECT_EQ(tokens[0].start, 0);
    EXPECT_EQ(tokens[0].end, 2);
    EXPECT_EQ(tokens[1].start, 3);
    EXPECT_EQ(tokens[1].end, 6);
    EXPECT_EQ(tokens[3].start, 10);
    EXPECT_EQ(tokens[3].end, 12);
}

TEST(SimpleQuery, QuotesEveryTokenAndJoinsWithAnd)
{
    // Words get a star and match as prefixes. Neighbouring CJK characters join into one phrase
    // without a star, and a gap starts a new phrase: "发票 金额" gives two. The quotes make NEAR, AND
    // and OR plain words to FTS5. Text without a token gives an empty quoted phrase, which is
    // still valid syntax and not a query error.
    const struct {
        const char* text;
        const char* query;
    } cases[] = {
        {"IMG_2023", R"("img"* AND "2023"*)"},
        {"发票", R"("发票")"},
        {"发票 金额", R"("发票" AND "金额")"},
        {"微信abc", R"("微信" AND "abc"*)"},
        {"a\"b", R"("a"* AND "b"*)"},
        {"NEAR(x y)", R"("near"* AND "x"* AND "y"*)"},
        {"", R"("")"},
        {"*:-()", R"("")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simple_fts::simple_query(c.text), c.query) << c.text;
}

// The tokenizer and simple_query in a real FTS5 table.
class SimpleFts : public ::testing::Test {
protected:
    // Each test gets its own in-memory database, so rows added by one test do not reach the next.
    void SetUp() override
    {
        SqliteConnection::Options options;
        options.foreign_keys = false;
        conn = SqliteConnection::open(QStringLiteral(":memory:"), options);
        // No step here registers the tokenizer: the connection that open returns must already know
        // the name "simple", or this statement fails.
        conn.exec(QStringLiteral("CREATE VIRTUAL TABLE t USING fts5(body, tokenize=simple)"));
        const char* docs[] = {"IMG_20230514_093012.jpg", "微信图片_20240101.png", "增值税发票 金额 1200 元",
                              "NEAR or AND text", "a:b c*d", "\"quoted\" -minus"};
        SqliteStatement insert = conn.prepare(QStringLiteral("INSERT INTO t(rowid, body) VALUES (?, ?)"));
        // Row ids run from 1 to 6 in the order of docs; the expected ids in the tests below refer
        // to these positions, so new texts belong at the end.
        qint64 id = 1;
        for (const char* d : docs) {
            insert.bind_all({id++, QString::fromUtf8(d)});
            insert.run();
            // SQLite takes new bindings only on a reset statement, so the reset comes before the
            // next turn of the loop.
            insert.reset();
        }
    }
    // The raw text is bound as a value and simple_query builds the MATCH expression inside SQL, so
    // the caller escapes nothing. The fixed order lets tests compare plain vectors.
    std::vector<qint64> match(const QString& text)
    {
        SqliteStatement q = conn.prepare(QStringLiteral("SELECT rowid FROM t WHERE t MATCH simple_query(?) ORDER BY rowid"));
        q.bind_all({text});
        std::vector<qint64> ids;
        while (q.step())
            ids.push_back(q.row().value(0).toLongLong());
        return ids;
    }
    SqliteConnection conn;
};

TEST_F(SimpleFts, FindsByPrefixAndPhrase)
{
    // "0930" is found although it stands in the middle of the file name, because 093012 is a token
    // of its own and matches by prefix. The order of terms is free ("png 微信"), the order inside a
    // phrase is not.
    const struct {
        const char* text;
        std::vector<qint64> ids;
    } cases[] = {
        {"img_2023", {1}},
        {"IMG", {1}},
        {"0930", {1}},
        {"微信", {2}},
        {"信图", {2}},          // a phrase anywhere in the text
        {"图微", {}},           // wrong order is no phrase
        {"发票 1200", {3}},
        {"发票 9999", {}},      // every term must match
        {"png 微信", {2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(QString::fromUtf8(c.text)), c.ids) << c.text;
}

TEST_F(SimpleFts, FindsWordsOfEveryScript)
{
    const char* docs[] = {"Москва.jpg", "Ελλάδα.jpg", "café.png", "cafe\xcc\x81 noir.png", "กรุงเทพ.jpg"};
    SqliteStatement insert = conn.prepare(QStringLiteral("INSERT INTO t(rowid, body) VALUES (?, ?)"));
    // Ids from 101 on stay clear of the six rows that SetUp has stored.
    qint64 id = 101;
    for (const char* d : docs) {
        insert.bind_all({id++, QString::fromUtf8(d)});
        insert.run();
        insert.reset();
    }
    // "caf" is a prefix of the token "café", but "cafe" is not, since its last letter differs from
    // "é".
    const struct {
        const char* text;
        std::vector<qint64> ids;
    } cases[] = {
        {"Москва", {101}},
        {"москва", {101}},
        {"МОСК", {101}},
        {"Ελλάδα", {102}},
        {"ελλάδα", {102}},
        {"café", {103, 104}},       // composed and decomposed accents meet
        {"CAFÉ", {103, 104}},
        {"cafe\xcc\x81", {103, 104}},
        {"caf", {103, 104}},
        {"cafe", {}},               // an accent is part of the word
        {"กรุงเทพ", {105}},
        {"москва jpg", {101}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(QString::fromUtf8(c.text)), c.ids) << c.text;
}

TEST_F(SimpleFts, HostileTextIsPlainText)
{
    const std::string long_text(20000, 'x');
    // Several cases would hit row 1 if their operators worked: "NEAR(img jpg)" and "body:img" both
    // would. As plain words they also demand near or body in the same row, so nothing matches.
    const struct {
        std::string text;
        std::vector<qint64> ids;
    } cases[] = {
        {"\"", {}},
        {"\"\"\"", {}},
        {"'", {}},
        {"*", {}},
        {"a:b", {5}},            // a word a and a word b, not a column filter
        {"body:img", {}},        // no column "body" term, so no hit
        {"NEAR(", {4}},          // the word "near"
        {"NEAR(img jpg)", {}},
        {"-x", {}},
        {"-minus", {6}},
        {"OR", {4}},             // the word "or", not an operator
        {"img OR wechat", {}},
        {"AND", {4}},
        {"NOT img", {}},
        {"^img", {1}},
        {"(", {}},
        {")", {}},
        {"{body}: img", {}},
        {"", {}},
        {"   ", {}},
        {"，。！？……", {}},
        {long_text, {}},
        {std::string("img\0jpg", 7), {1}},
    };
    for (const auto& c : cases) {
        std::vector<qint64> ids;
        // The explicit length keeps what follows the zero byte in "img\0jpg"; a bare pointer would
        // end the text there.
        EXPECT_NO_THROW(ids = match(QString::fromUtf8(c.text.data(), static_cast<qsizetype>(c.text.size()))))
            << c.text.substr(0, 30);
        EXPECT_EQ(ids, c.ids) << c.text.substr(0, 30);
    }
}

TEST_F(SimpleFts, NullTextMatchesNothing)
{
    // count(*) gives one row even without a match, so step must succeed and the zero stands in the
    // row.
    SqliteStatement q = conn.prepare(QStringLiteral("SELECT count(*) FROM t WHERE t MATCH simple_query(NULL)"));
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.row().value(0).toLongLong(), 0);
}

TEST(SimpleFtsRegistration, ExtensionLoadingStaysOff)
{
    SqliteConnection conn = SqliteConnection::open(QStringLiteral(":memory:"), SqliteConnection::Options{});
    // The start value is neither on nor off, so a call that fills nothing in cannot pass for
    // "off".
    int enabled = -1;
    // The argument -1 only asks for the setting and leaves it unchanged.
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &enabled);
    EXPECT_EQ(enabled, 0);
    EXPECT_THROW(conn.exec(QStringLiteral("SELECT load_extension('simple')")), DbError);
}

}  // namespace
