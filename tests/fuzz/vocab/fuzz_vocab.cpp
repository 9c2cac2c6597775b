// The vocabulary loader and the basic + WordPiece tokenizer on arbitrary text,
// invalid UTF-8 included. Half the inputs bring their own vocabulary file, the
// other half use the tests' vocabulary so the WordPiece search gets deep.
#include "fuzz_support.h"
#include "modules/model_inference/clip_tokenizer.h"

#include <QFile>

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <stdexcept>

namespace tok = oriventa::model_inference::clip_tokenizer;

namespace {
std::unique_ptr<tok::FullTokenizer> g_known;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString source = QString::fromLocal8Bit(qgetenv("ORIVENTA_SOURCE_DIR"));
    fuzz_support::scratch_folder();
    const QString vocab = (source.isEmpty() ? QStringLiteral(ORIVENTA_SOURCE_DIR_DEFAULT) : source)
                          + QStringLiteral("/tests/modules/model_inference/data/test_vocab.txt");
    g_known = std::make_unique<tok::FullTokenizer>(vocab);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::unique_ptr<tok::FullTokenizer> own;
    if (input.ConsumeBool()) {
        const std::string vocab = input.ConsumeRandomLengthString(2048);
        const QString path = fuzz_support::scratch_folder() + QStringLiteral("/vocab.txt");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fuzz_support::invariant_broken("cannot write the vocabulary");
        file.write(vocab.data(), static_cast<qint64>(vocab.size()));
        file.close();
        try {
            own = std::make_unique<tok::FullTokenizer>(path);
        } catch (const std::runtime_error&) {
            return 0; // refused vocabulary: the documented answer
        }
    }
    const tok::FullTokenizer& tokenizer = own ? *own : *g_known;
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const tok::Text text = tok::convert_to_unicode(std::string_view(bytes));
    const std::vector<tok::Text> tokens = tokenizer.tokenize(text);
    try {
        (void)tokenizer.convert_tokens_to_ids(tokens);
        const tok::TokenMatrix rows = tok::tokenize_with(tokenizer, {text});
        (void)rows;
    } catch (const std::out_of_range&) {
        // A vocabulary without [UNK], [CLS] or [SEP] cannot map every token.
    }
    return 0;
}
