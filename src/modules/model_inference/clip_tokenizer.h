#pragma once

// WordPiece stage of the text model's tokenizer, the vocabulary of
// myvocab.txt, and the process-wide tokenizer that turns texts into rows of
// 52 int64 token ids: [CLS], at most 50 WordPiece ids, [SEP], zeros.

#include "modules/model_inference/basic_tokenizer.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace oriventa::model_inference::clip_tokenizer {

// Token text -> id, in the order tokens first occur. A token on several
// lines takes the id of its last line.
class Vocab {
public:
    void set(const Text& token, std::int64_t id);
    // Throws std::out_of_range naming the token when it is missing.
    std::int64_t at(const Text& token) const;
    bool contains(const Text& token) const { return ids_.count(token) != 0; }
    size_t size() const { return order_.size(); }
    const std::vector<Text>& tokens() const { return order_; }

private:
    std::unordered_map<Text, std::int64_t> ids_;
    std::vector<Text> order_;
};

using InvVocab = std::unordered_map<std::int64_t, Text>;

// Reads a vocabulary file (strict UTF-8, one token per line, LF, CR LF or CR
// line ends). Throws std::runtime_error when it cannot be opened or decoded.
Vocab load_vocab(const QString& vocab_file);

// Ids of `tokens`; throws std::out_of_range on a token the vocabulary lacks.
std::vector<std::int64_t> convert_by_vocab(const Vocab& vocab, const std::vector<Text>& items);
// Tokens of `ids`; throws std::out_of_range on an id the map lacks.
std::vector<Text> convert_by_vocab(const InvVocab& inv_vocab, const std::vector<std::int64_t>& items);
std::vector<std::int64_t> convert_tokens_to_ids(const Vocab& vocab, const std::vector<Text>& tokens);
std::vector<Text> convert_ids_to_tokens(const InvVocab& inv_vocab, const std::vector<std::int64_t>& ids);

class WordpieceTokenizer {
public:
    explicit WordpieceTokenizer(std::shared_ptr<const Vocab> vocab, Text unk_token = U"[UNK]",
                                int max_input_chars_per_word = 200);

    // Pieces of the white-space separated words of `text`; a word that is
    // too long or cannot be split becomes one unk_token.
    std::vector<Text> tokenize(const Text& text) const;

    const std::shared_ptr<const Vocab> vocab;
    const Text unk_token;
    const int max_input_chars_per_word;
};

class FullTokenizer {
public:
    // Reads the vocabulary at once; throws std::runtime_error when it cannot.
    explicit FullTokenizer(const QString& vocab_file, bool do_lower_case = true);

    std::vector<Text> tokenize(const Text& text) const;
    std::vector<Text> tokenize(const QString& text) const { return tokenize(convert_to_unicode(text)); }
    // Throws std::out_of_range on an unknown token or id.
    std::vector<std::int64_t> convert_tokens_to_ids(const std::vector<Text>& tokens) const;
    std::vector<Text> convert_ids_to_tokens(const std::vector<std::int64_t>& ids) const;
    static Text convert_tokens_to_string(const std::vector<Text>& tokens, bool clean_up_tokenization_spaces = true);
    size_t vocab_size() const { return vocab->size(); }

    const std::shared_ptr<const Vocab> vocab;
    const InvVocab inv_vocab;
    const BasicTokenizer basic_tokenizer;
    const WordpieceTokenizer wordpiece_tokenizer;
};

// Absolute path of myvocab.txt beside the program; computed once.
QString default_vocab();

// The process-wide tokenizer, built from "myvocab.txt" in the working
// folder. load_process_tokenizer() builds it once (later calls return at
// once); it throws std::runtime_error when the file is missing or invalid,
// and the next call tries again. Call it where the text model's users start.
void load_process_tokenizer();
bool process_tokenizer_loaded();
// Throws std::runtime_error when it has not been loaded.
const FullTokenizer& process_tokenizer();
// Drops the process tokenizer so the next load reads the file again. Only
// for tests: nothing in the program reloads the vocabulary.
void unload_process_tokenizer();

// Row-major (rows x cols) signed 64-bit token ids.
struct TokenMatrix {
    std::vector<std::int64_t> data;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t at(std::int64_t r, std::int64_t c) const { return data[static_cast<size_t>(r * cols + c)]; }
};

// One row per text of the process tokenizer's ids: [CLS], the first
// context_length - 2 WordPiece ids, [SEP], zeros. Throws when the tokenizer
// is not loaded, a framing token is missing, or context_length < 2.
TokenMatrix tokenize(const std::vector<Text>& texts, std::int64_t context_length = 52);
TokenMatrix tokenize(const QString& text, std::int64_t context_length = 52);
TokenMatrix tokenize(const QStringList& texts, std::int64_t context_length = 52);
// The same with an explicit tokenizer.
TokenMatrix tokenize_with(const FullTokenizer& tokenizer, const std::vector<Text>& texts,
                          std::int64_t context_length = 52);

}  // namespace oriventa::model_inference::clip_tokenizer
