/*
 * Turns texts into a fixed-width matrix of token ids, and ids back into text. The vocabulary file
 * holds one token per line, and the line's position from 0 is its id. FullTokenizer runs the basic
 * tokenizer, cuts its words into vocabulary pieces and looks up their ids; tokenize_with then
 * frames, truncates and pads each row. The tokenize overloads share one process-wide tokenizer
 * behind a mutex, so load_process_tokenizer has to succeed before they are called.
 */
#include "modules/model_inference/clip_tokenizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <mutex>
#include <stdexcept>

namespace oriventa::model_inference::clip_tokenizer {
namespace {

Text strip(const Text& text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_split_whitespace(text[b]))
        ++b;
    while (e > b && is_split_whitespace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// The search resumes after the inserted text, so a replacement is not itself rescanned. `from`
// must not be empty, as an empty string matches at every position and the loop would not end.
void replace_all(Text& s, const Text& from, const Text& to)
{
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != Text::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::mutex process_mutex;
std::unique_ptr<const FullTokenizer> process_instance;

}  // namespace

// A repeated token keeps its first place in the order but takes the newest id: lines a, b, a give
// a = 2 and b = 1, and no token has id 0.
void Vocab::set(const Text& token, std::int64_t id)
{
    auto [it, inserted] = ids_.try_emplace(token, id);
    if (inserted)
        order_.push_back(token);
    else
        it->second = id;
}

std::int64_t Vocab::at(const Text& token) const
{
    const auto it = ids_.find(token);
    if (it == ids_.end())
        throw std::out_of_range("'" + to_utf8(token) + "'");
    return it->second;
}

Vocab load_vocab(const QString& vocab_file)
{
    QFile f(vocab_file);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("No such vocabulary file: " + vocab_file.toStdString() + " ("
                                 + f.errorString().toStdString() + ")");
    const QByteArray bytes = f.readAll();
    f.close();
    // A byte-order mark stays part of the first token. Stateless: a
    // sequence cut off at the end of the file is an error, not a remainder
    // kept for input that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    // The decoding runs in this conversion to QString, so hasError can only be asked afterwards.
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw std::runtime_error("The vocabulary file " + vocab_file.toStdString() + " is not valid UTF-8");
    const Text all = convert_to_unicode(text);

    Vocab vocab;
    std::int64_t index = 0;
    size_t pos = 0;
    // Lines end at LF, CR or CR LF; "a\r\nb\n" gives a = 0 and b = 1, with no extra token for the
    // final line end. A blank line inside the file does take an id, as the empty token, which
    // keeps the later ids equal to their line positions.
    while (pos < all.size()) {
        size_t end = pos;
        while (end < all.size() && all[end] != U'\n' && all[end] != U'\r')
            ++end;
        vocab.set(strip(all.substr(pos, end - pos)), index++);
        if (end < all.size() && all[end] == U'\r' && end + 1 < all.size() && all[end + 1] == U'\n')
            ++end;
        pos = end + 1;
    }
    return vocab;
}

// Throws at the first token not in the vocabulary. Output of WordpieceTokenizer can only fail here
// when unk_token itself is missing from it.
std::vector<std::int64_t> convert_by_vocab(const Vocab& vocab, const std::vector<Text>& items)
{
    std::vector<std::int64_t> out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.push_back(vocab.at(item));
    return out;
}

std::vector<Text> convert_by_vocab(const InvVocab& inv_vocab, const std::vector<std::int64_t>& items)
{
    std::vector<Text> out;
    out.reserve(items.size());
    for (auto id : items) {
        const auto it = inv_vocab.find(id);
        if (it == inv_vocab.end())
            throw std::out_of_range(std::to_string(id));
        out.push_back(it->second);
    }
    return out;
}

std::vector<std::int64_t> convert_tokens_to_ids(const Vocab& vocab, const std::vector<Text>& tokens)
{
    return convert_by_vocab(vocab, tokens);
}

std::vector<Text> convert_ids_to_tokens(const InvVocab& inv_vocab, const std::vector<std::int64_t>& ids)
{
    return convert_by_vocab(inv_vocab, ids);
}

WordpieceTokenizer::WordpieceTokenizer(std::shared_ptr<const Vocab> vocab, Text unk_token,
                                       int max_input_chars_per_word)
    : vocab(std::move(vocab)), unk_token(std::move(unk_token)), max_input_chars_per_word(max_input_chars_per_word)
{
}

// Takes the longest vocabulary entry at each position, trying shorter ends until one fits: with
// "play" and "##ing", "playing" shrinks to "play", then matches "##ing" from position 4. It does
// not backtrack: with "ab", "a" and "##bc", "abc" takes "ab", finds no "##c" and becomes
// unk_token.
std::vector<Text> WordpieceTokenizer::tokenize(const Text& text) const
{
    std::vector<Text> output;
    for (const Text& word : whitespace_tokenize(convert_to_unicode(text))) {
        // The cap also bounds the work, since the number of candidates tried can grow with the
        // square of the word length.
        if (word.size() > static_cast<size_t>(max_input_chars_per_word)) {
            output.push_back(unk_token);
            continue;
        }
        bool is_bad = false;
        size_t start = 0;
        std::vector<Text> pieces;
        while (start < word.size()) {
            size_t end = word.size();
            Text found;
            bool matched = false;
            while (start < end) {
                Text candidate = word.substr(start, end - start);
                if (start > 0)
                    candidate = U"##" + candidate;
                if (vocab->contains(candidate)) {
                    found = std::move(candidate);
                    matched = true;
                    break;
                }
                --end;
            }
            // One unmatched rest spoils the whole word: the pieces found so far are discarded for
            // a single unk_token.
            if (!matched) {
                is_bad = true;
                break;
            }
            pieces.push_back(std::move(found));
            start = end;
        }
        if (is_bad)
            output.push_back(unk_token);
        else
            output.insert(output.end(), pieces.begin(), pieces.end());
    }
    return output;
}

namespace {

std::shared_ptr<const Vocab> read_shared_vocab(const QString& file)
{
    return std::make_shared<const Vocab>(load_vocab(file));
}

InvVocab invert(const Vocab& vocab)
{
    InvVocab inv;
    for (const auto& token : vocab.tokens())
        inv[vocab.at(token)] = token;
    return inv;
}

}  // namespace

// Members are initialised in the order of their declaration, so `vocab` has to be declared before
// inv_vocab and wordpiece_tokenizer, which read it here.
FullTokenizer::FullTokenizer(const QString& vocab_file, bool do_lower_case)
    : vocab(read_shared_vocab(vocab_file)),
      inv_vocab(invert(*vocab)),
      basic_tokenizer(do_lower_case),
      wordpiece_tokenizer(vocab)
{
}

std::vector<Text> FullTokenizer::tokenize(const Text& text) const
{
    std::vector<Text> split_tokens;
    for (const Text& token : basic_tokenizer.tokenize(text))
        for (auto& piece : wordpiece_tokenizer.tokenize(token))
            split_tokens.push_back(std::move(piece));
    return split_tokens;
}

std::vector<std::int64_t> FullTokenizer::convert_tokens_to_ids(const std::vector<Text>& tokens) const
{
    return convert_by_vocab(*vocab, tokens);
}

std::vector<Text> FullTokenizer::convert_ids_to_tokens(const std::vector<std::int64_t>& ids) const
{
    return convert_by_vocab(inv_vocab, ids);
}

Text FullTokenizer::convert_tokens_to_string(const std::vector<Text>& tokens, bool clean_up_tokenization_spaces)
{
    Text out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i)
            out.push_back(U' ');
        out += tokens[i];
    }
    // "play ##ing !" becomes "playing !", and the clean-up below makes it "playing!". A "##" on
    // the very first token stays, having no space before it.
    replace_all(out, U" ##", U"");
    out = strip(out);
    if (!clean_up_tokenization_spaces)
        return out;
    // Applied in this order: " ' " closes up an apostrophe that was split off on both sides, so
    // "it ' s" becomes "it's"; the later entries handle one still attached to its letters.
    static const std::pair<Text, Text> replacements[] = {
        {U" .", U"."},       {U" ?", U"?"},       {U" !", U"!"},     {U" ,", U","},       {U" ' ", U"'"},
        {U" n't", U"n't"},   {U" 'm", U"'m"},     {U" 's", U"'s"},   {U" 've", U"'ve"},   {U" 're", U"'re"},
    };
    for (const auto& [from, to] : replacements)
        replace_all(out, from, to);
    return out;
}

QString default_vocab()
{
    // Fixed by the first call: if that comes before the application object exists, the working
    // folder is used for the rest of the run.
    static const QString path = [] {
        const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                         : QDir::currentPath();
        return QDir(dir).absoluteFilePath(QStringLiteral("myvocab.txt"));
    }();
    return path;
}

void load_process_tokenizer()
{
    // Held during the whole load, so simultaneous callers wait and the file is read once. If
    // loading throws, the instance stays empty and a later call tries again.
    std::lock_guard lock(process_mutex);
    if (process_instance)
        return;
    // The bare name: looked up in the working folder, not beside the program.
    process_instance = std::make_unique<const FullTokenizer>(QStringLiteral("myvocab.txt"));
}

bool process_tokenizer_loaded()
{
    std::lock_guard lock(process_mutex);
    return process_instance != nullptr;
}

// The lock ends with the return, so the reference must no longer be in use when
// unload_process_tokenizer destroys the instance.
const FullTokenizer& process_tokenizer()
{
    std::lock_guard lock(process_mutex);
    if (!process_instance)
        throw std::runtime_error("The tokenizer vocabulary myvocab.txt has not been loaded");
    return *process_instance;
}

void unload_process_tokenizer()
{
    std::lock_guard lock(process_mutex);
    process_instance.reset();
}

TokenMatrix tokenize_with(const FullTokenizer& tokenizer, const std::vector<Text>& texts,
                          std::int64_t context_length)
{
    std::vector<std::vector<std::int64_t>> rows;
    rows.reserve(texts.size());
    // Leaves room for [CLS] and [SEP]: with context_length 5, a text of 7 ids keeps 3 and fills
    // the row exactly.
    const size_t keep = context_length >= 2 ? static_cast<size_t>(context_length - 2) : 0;
    for (const Text& text : texts) {
        // Looked up directly, because the basic tokenizer would split "[CLS]" at its brackets.
        std::vector<std::int64_t> row{tokenizer.vocab->at(U"[CLS]")};
        std::vector<std::int64_t> ids = tokenizer.convert_tokens_to_ids(tokenizer.tokenize(text));
        if (ids.size() > keep)
            ids.resize(keep);
        row.insert(row.end(), ids.begin(), ids.end());
        row.push_back(tokenizer.vocab->at(U"[SEP]"));
        rows.push_back(std::move(row));
    }
    // Has to precede the casts to size_t below, which would turn a negative width into a huge one.
    if (context_length < 0)
        throw std::invalid_argument("negative dimensions are not allowed");
    TokenMatrix m;
    m.rows = static_cast<std::int64_t>(rows.size());
    m.cols = context_length;
    // Shorter rows stay padded with 0, which is also the id of the first line in a vocabulary
    // file.
    m.data.assign(static_cast<size_t>(m.rows * m.cols), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        // Reached for widths 0 and 1, where [CLS] and [SEP] alone already exceed the row.
        if (rows[r].size() > static_cast<size_t>(context_length))
            throw std::length_error("");
        std::copy(rows[r].begin(), rows[r].end(), m.data.begin() + static_cast<std::ptrdiff_t>(r * m.cols));
    }
    return m;
}

TokenMatrix tokenize(const std::vector<Text>& texts, std::int64_t context_length)
{
    return tokenize_with(process_tokenizer(), texts, context_length);
}

TokenMatrix tokenize(const QString& text, std::int64_t context_length)
{
    return tokenize(std::vector<Text>{convert_to_unicode(text)}, context_length);
}

TokenMatrix tokenize(const QStringList& texts, std::int64_t context_length)
{
    std::vector<Text> converted;
    converted.reserve(static_cast<size_t>(texts.size()));
    for (const QString& t : texts)
        converted.push_back(convert_to_unicode(t));
    return tokenize(converted, context_length);
}

}  // namespace oriventa::model_inference::clip_tokenizer
