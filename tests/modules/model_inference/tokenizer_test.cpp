/*
 * Pins down how text becomes token ids: decoding and cleaning, splitting into words, cutting words
 * into vocabulary pieces, and framing the ids in rows of fixed length. The early tests use the
 * basic splitter and its character classes alone, the later ones a full tokenizer built from a
 * vocabulary file. The last test covers the tokenizer shared by the process, which has to be
 * unloaded before and after so that tests do not affect each other.
 */
#include "modules/model_inference/clip_tokenizer.h"

#include "temp_workdir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace oriventa::model_inference::clip_tokenizer;

namespace {

// Joins tokens with a bar so that a whole result compares as one string; no tokens at all gives an
// empty string.
std::string utf8(const std::vector<Text>& tokens)
{
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i)
        out += (i ? "|" : "") + to_utf8(tokens[i]);
    return out;
}

Text from_utf8(const std::string& s)
{
    return convert_to_unicode(std::string_view(s));
}

QString test_vocab_path()
{
    return QDir(QStringLiteral(ORIVENTA_MODEL_TEST_DATA_DIR)).filePath(QStringLiteral("test_vocab.txt"));
}

}  // namespace

TEST(BasicTokenizer, CasesFromTheListsAndHardOnes)
{
    struct Row {
        const char* name;
        std::string input;
        std::string expected;  // tokens joined by '|'
        bool lower = true;
    };
    // With lower-casing on, text is also decomposed and its combining marks are dropped. That is
    // why U+30AC loses its voiced mark and becomes U+30AB, while a Hangul syllable falls into
    // three jamo that stay, as they are not marks. The NUL row passes an explicit length of 3,
    // because a string built from the bare literal would end at the NUL.
    const Row rows[] = {
        {"empty", "", ""},
        {"only white space", " \t\r\n  ", ""},
        {"hello world", "Hello, World!", "hello|,|world|!"},
        {"accents stripped", "Café au lait", "cafe|au|lait"},
        {"accents kept without lower-casing", "Café au lait", "Café|au|lait", false},
        {"ideographs split", "我爱北京", "我|爱|北|京"},
        {"full-width comma", "你好，世界", "你|好|，|世|界"},
        {"kana stay together", "日本語のテキスト", "日|本|語|のテキスト"},
        {"compatibility ideograph", "a\uF900b", "a|\u8C48|b"},
        {"voiced mark dropped", "\u30AC", "\u30AB"},
        {"hangul to jamo", "\uD55C", "\u1112\u1161\u11AB"},
        {"dotted capital I", "\u0130", "i"},
        {"final sigma", "ΟΔΟΣ", "οδος"},
        {"snake case", "snake_case", "snake|_|case"},
        {"dollar", "$100", "$|100"},
        {"decimal", "3.14", "3|.|14"},
        {"abbreviation", "U.S.A.", "u|.|s|.|a|."},
        {"euro sign is a symbol", "€5", "€5"},
        {"emoji is a symbol", "hi😀", "hi😀"},
        {"no protected tokens", "[CLS] red", "[|cls|]|red"},
        {"no-break space splits", "a\u00A0b", "a|b"},
        {"line separator splits", "a\u2028b", "a|b"},
        {"next line is a control character", "a\u0085b", "ab"},
        {"zero width space removed", "a\u200Bb", "ab"},
        {"vertical tab removed", "a\vb", "ab"},
        {"form feed removed", "a\fb", "ab"},
        {"replacement char removed", "a\uFFFDb", "ab"},
        {"NUL removed", std::string("a\0b", 3), "ab"},
        {"lone combining mark vanishes", "x \u0301 y", "x|y"},
        {"lone combining mark kept without lower-casing", "x \u0301 y", "x|\u0301|y", false},
        {"combining accent on a letter", "e\u0301t\u00E9", "ete"},
        {"full-width letters only lower-cased", "ＲＥＤ", "ｒｅｄ"},
        {"apostrophe splits", "it's", "it|'|s"},
        {"brackets and bangs", "(a,b)!!", "(|a|,|b|)|!|!"},
        {"ideographic space", "a\u3000b", "a|b"},
        {"extension F is not CJK", "a\U0002CEB0b", "a\U0002CEB0b"},
    };
    const BasicTokenizer lower(true);
    const BasicTokenizer keep(false);
    for (const auto& row : rows) {
        const auto& tokenizer = row.lower ? lower : keep;
        EXPECT_EQ(utf8(tokenizer.tokenize(from_utf8(row.input))), row.expected) << row.name;
    }
}

TEST(BasicTokenizer, InvalidUtf8BytesAreDropped)
{
    EXPECT_EQ(to_utf8(convert_to_unicode(std::string_view("caf\xC3\xA9"))), "café");
    // 0xFF never occurs in UTF-8, E4 B8 is a three-byte character missing its last byte, and ED A0
    // 80 encodes a surrogate; each is dropped and its neighbours stay. The literal is split
    // because "b" and "c" are hex digits and would otherwise be read as part of the preceding
    // escape.
    EXPECT_EQ(to_utf8(convert_to_unicode(std::string_view("a\xFF" "b\xE4\xB8" "c\xED\xA0\x80"))), "abc");
    const BasicTokenizer t;
    // Built without arguments, the tokenizer lower-cases and strips accents, hence "cafe".
    EXPECT_EQ(utf8(t.tokenize(convert_to_unicode(std::string_view("caf\xC3\xA9")))), "cafe");
}

TEST(BasicTokenizer, CharacterClasses)
{
    EXPECT_TRUE(_is_whitespace(U'\u00A0'));
    // U+2028 is not whitespace to this function, although the table above shows that tokens still
    // split there. The split therefore does not depend on this check alone.
    EXPECT_FALSE(_is_whitespace(U'\u2028'));
    EXPECT_FALSE(_is_whitespace(U'\v'));
    EXPECT_TRUE(_is_control(U'\u200B'));
    // Tab is a control character in Unicode but must be exempt here, or it would be removed and
    // the words around it glued together.
    EXPECT_FALSE(_is_control(U'\t'));
    EXPECT_FALSE(_is_control(U'\uE000'));  // private use
    // Unicode classes '$', '+' and '^', among others here, as symbols. They count as punctuation
    // all the same, while the euro sign, a symbol outside ASCII, does not.
    for (char32_t c : {U'$', U'+', U'<', U'=', U'>', U'^', U'`', U'|', U'~', U'_'})
        EXPECT_TRUE(_is_punctuation(c)) << static_cast<int>(c);
    EXPECT_FALSE(_is_punctuation(U'€'));
    EXPECT_TRUE(_is_punctuation(U'\u3002'));
}

TEST(BasicTokenizer, CheckpointCasing)
{
    // The check stays quiet when there is no path, when the path names no model it knows, and when
    // the flag agrees with the model name.
    EXPECT_NO_THROW(validate_case_matches_checkpoint(false, {}));
    EXPECT_NO_THROW(validate_case_matches_checkpoint(false, QStringLiteral("/models/other/model.ckpt")));
    EXPECT_NO_THROW(validate_case_matches_checkpoint(true, QStringLiteral("/m/uncased_L-12_H-768_A-12/bert_model.ckpt")));
    try {
        validate_case_matches_checkpoint(false, QStringLiteral("/m/uncased_L-12_H-768_A-12/bert_model.ckpt"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "You passed in `--do_lower_case=False` with `--init_checkpoint=/m/uncased_L-12_H-768_A-12/"
                     "bert_model.ckpt`. However, `uncased_L-12_H-768_A-12` seems to be a lowercased model, so you "
                     "should pass in `--do_lower_case=True` so that the fine-tuning matches how the model was "
                     "pre-training. If this error is wrong, please just comment out this check.");
    }
    // The opposite mismatch: lower-casing requested for a cased model.
    EXPECT_THROW(validate_case_matches_checkpoint(true, QStringLiteral("x/cased_L-12_H-768_A-12/bert_model.ckpt")),
                 std::invalid_argument);
}

TEST(WordPiece, SplitsByLongestMatch)
{
    const FullTokenizer tokenizer(test_vocab_path());
    struct Row {
        std::string text;
        std::string expected;
    };
    // A word is all or nothing: "walkx" starts with "walk", but no piece covers the rest, so the
    // whole word becomes [UNK]. Length is limited too: 200 characters are still split, 201 give
    // [UNK] without regard to the pieces.
    const Row rows[] = {
        {"walking", "walk|##ing"},
        {"walks", "walk|##s"},
        {"talker", "talk|##er"},
        {"walkx", "[UNK]"},
        {std::string(200, 'a'), "a|" + [] {
             std::string s;
             // Adds 199 continuation pieces after the leading "a", which makes 200 tokens for 200
             // letters.
             for (int i = 0; i < 199; ++i)
                 s += (i ? "|" : "") + std::string("##a");
             return s;
         }()},
        {std::string(201, 'a'), "[UNK]"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(utf8(tokenizer.tokenize(from_utf8(row.text))), row.expected) << row.text.substr(0, 20);
}

TEST(WordPiece, TokensBackToText)
{
    const std::vector<Text> tokens{U"walk", U"##ing", U"it", U"'", U"s", U"."};
    // A "##" piece is glued to the one before it, and the spaces around the apostrophe and before
    // the full stop are closed up. Passing false below skips only that second step.
    EXPECT_EQ(to_utf8(FullTokenizer::convert_tokens_to_string(tokens)), "walking it's.");
    EXPECT_EQ(to_utf8(FullTokenizer::convert_tokens_to_string(tokens, false)), "walking it ' s .");
    // A leading "##" piece has nothing to attach to, so its marks stay.
    EXPECT_EQ(to_utf8(FullTokenizer::convert_tokens_to_string({U"##ing", U"walk"})), "##ing walk");
}

TEST_F(WorkDirTest, VocabularyFileRules)
{
    // Blank line at index 2, "walk" on lines 4 and 9, CR LF and a lone CR,
    // a byte-order mark glued to the first token.
    const QString path = work.write(QStringLiteral("v.txt"),
                                    QByteArray("\xEF\xBB\xBF[PAD]\r\n[UNK]\n\n[CLS]\rwalk\n[SEP]\n##ing\ntalk\n##er\n walk "));
    const FullTokenizer t(path);
    EXPECT_EQ(t.vocab->at(U""), 2);
    EXPECT_EQ(t.vocab->at(U"[CLS]"), 3);
    // The last line reads " walk " and is stripped before it is stored, so it replaces the earlier
    // id 4 with 9.
    EXPECT_EQ(t.vocab->at(U"walk"), 9);
    EXPECT_EQ(t.vocab->at(U"\uFEFF[PAD]"), 0);
    EXPECT_FALSE(t.vocab->contains(U"[PAD]"));
    // Ten lines give nine entries because of the repeated token. Ids can therefore reach the
    // vocabulary size, and id 4 belongs to no token, which is why looking it up throws.
    EXPECT_EQ(t.vocab_size(), 9u);
    EXPECT_THROW(t.convert_ids_to_tokens({4}), std::out_of_range);
    EXPECT_THROW(t.convert_tokens_to_ids({U"nope"}), std::out_of_range);

    // Loading a vocabulary is strict: a bad byte is an error here, whereas convert_to_unicode
    // drops it.
    work.write(QStringLiteral("bad.txt"), QByteArray("[CLS]\n\xFF\n"));
    EXPECT_THROW(FullTokenizer(work.file(QStringLiteral("bad.txt"))), std::runtime_error);
    // A character cut off by the end of the file is a decoding error too.
    work.write(QStringLiteral("cut.txt"), QByteArray("[CLS]\n\xE4\xB8"));
    EXPECT_THROW(FullTokenizer(work.file(QStringLiteral("cut.txt"))), std::runtime_error);
    EXPECT_THROW(FullTokenizer(work.file(QStringLiteral("missing.txt"))), std::runtime_error);
}

TEST(TokenIds, RowsAreFramedCutAndPadded)
{
    const FullTokenizer tokenizer(test_vocab_path());
    // Encodes a single text and returns its ids, checking the matrix shape on the way.
    auto row = [&](const std::string& text, std::int64_t context = 52) {
        const TokenMatrix m = tokenize_with(tokenizer, {from_utf8(text)}, context);
        EXPECT_EQ(m.rows, 1);
        EXPECT_EQ(m.cols, context);
        return m.data;
    };
    std::vector<std::int64_t> expected(52, 0);
    // [CLS] is 2, then walk 4, ##ing 5, talk 7, ##er 8, and [SEP] is 3. The remaining 46 places
    // hold the padding id 0.
    const std::int64_t head[] = {2, 4, 5, 7, 8, 3};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(row("walking talker"), expected);
    EXPECT_EQ(row("Walking TALKER"), expected);

    std::vector<std::int64_t> empty(52, 0);
    empty[0] = 2;
    empty[1] = 3;
    EXPECT_EQ(row(""), empty);
    EXPECT_EQ(row(" \n\t"), empty);

    // 50 pieces fill the row; a 51st is dropped and [SEP] still ends it.
    std::string fifty, fiftyone;
    for (int i = 0; i < 50; ++i)
        fifty += "walk ";
    fiftyone = fifty + "talk";
    const auto full = row(fifty);
    EXPECT_EQ(full.front(), 2);
    EXPECT_EQ(full.back(), 3);
    EXPECT_EQ(std::count(full.begin(), full.end(), 0), 0);
    EXPECT_EQ(row(fiftyone), full);

    // Ten places leave eight for pieces, so four of the five "walking" pairs fit.
    const auto short_row = row("walking walking walking walking walking", 10);
    EXPECT_EQ(short_row, (std::vector<std::int64_t>{2, 4, 5, 4, 5, 4, 5, 4, 5, 3}));

    EXPECT_EQ(tokenize_with(tokenizer, {}, 52).rows, 0);
    // One place cannot hold both [CLS] and [SEP].
    EXPECT_THROW(tokenize_with(tokenizer, {U"walk"}, 1), std::length_error);
    EXPECT_THROW(tokenize_with(tokenizer, {U"walk"}, -3), std::exception);
}

TEST_F(WorkDirTest, ProcessTokenizerReadsTheWorkingFolderOnce)
{
    unload_process_tokenizer();
    // A failed load must leave nothing behind, so that the load further down can succeed once the
    // file exists.
    EXPECT_THROW(load_process_tokenizer(), std::runtime_error) << "no myvocab.txt here";
    EXPECT_FALSE(process_tokenizer_loaded());
    EXPECT_THROW(tokenize(QStringLiteral("walk")), std::runtime_error);

    ASSERT_TRUE(QFile::copy(test_vocab_path(), work.file(QStringLiteral("myvocab.txt"))));
    load_process_tokenizer();
    const TokenMatrix m = tokenize(QStringList{QStringLiteral("walking talker"), QStringLiteral("walks")});
    ASSERT_EQ(m.rows, 2);
    // Column 0 holds [CLS], so the first piece is in column 1. In the second row, column 2 is the
    // "##s" of "walks".
    EXPECT_EQ(m.at(0, 1), 4);
    EXPECT_EQ(m.at(1, 2), 6);

    // A changed file takes effect in the next process only.
    QFile::remove(work.file(QStringLiteral("myvocab.txt")));
    // The file is gone, yet this does not throw, because a tokenizer that is already loaded is
    // kept.
    load_process_tokenizer();
    EXPECT_EQ(tokenize(QStringLiteral("walk")).at(0, 1), 4);
    unload_process_tokenizer();
}
