/*
 * Exercises text embedding end to end, from a QString through the tokenizer and an ONNX session to
 * a 512-value vector, along with the fallback to the CPU. The tokenizer is shared by the whole
 * process and reads myvocab.txt from the working folder, so the fixture drops it and supplies that
 * file before a model is built. An environment variable carries the weight offset to models whose
 * options leave it unset. Results are compared with those of a second model, and the path taken is
 * checked through log lines.
 */
#include "model_test_support.h"

#include "modules/model_inference/clip_tokenizer.h"
#include "modules/model_inference/feature_predict.h"

#include "temp_workdir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace oriventa::model_inference;
using model_test::count_lines;
using model_test::fixture;

namespace {

class TextEmbeddingTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        clip_tokenizer::unload_process_tokenizer();
        ASSERT_TRUE(QFile::copy(QStringLiteral(ORIVENTA_MODEL_TEST_DATA_DIR "/test_vocab.txt"),
                                work.file(QStringLiteral("myvocab.txt"))));
        // Seventeen significant digits let a double survive the trip through text unchanged; fewer
        // could hand the model a slightly different offset.
        qputenv("ORIVENTA_weight_offset", QByteArray::number(model_test::fixture_offset(), 'g', 17));
    }
    void TearDown() override
    {
        // The variable outlives the test object, so without this later tests in the same process
        // would inherit the offset.
        qunsetenv("ORIVENTA_weight_offset");
        clip_tokenizer::unload_process_tokenizer();
    }
};

}  // namespace

TEST_F(TextEmbeddingTest, OneVectorPerTextMatchingThePlainTwin)
{
    TextFeatureExtract model(false, fixture(QStringLiteral("txt_model.onnx")));
    // SetUp has already put the offset in the environment, so the plain twin needs an explicit
    // 0.0.
    ModelOptions no_shift;
    no_shift.weight_offset = 0.0;
    TextFeatureExtract plain(false, fixture(QStringLiteral("txt_model_plain.onnx")), no_shift);
    EXPECT_EQ(model.input_names(), std::vector<std::string>{"text"});

    // The empty text still yields a vector, because its token row holds [CLS] and [SEP] even
    // without pieces.
    const QString texts[] = {QStringLiteral("walking talker"), QString(), QStringLiteral("我爱北京 hello, world!")};
    for (const auto& text : texts) {
        const auto a = model.predict(text);
        const auto b = plain.predict(text);
        ASSERT_TRUE(a.ok() && b.ok()) << a.error.toStdString();
        ASSERT_EQ(a.vectors.size(), 1u) << "always exactly one vector";
        ASSERT_EQ(a.vectors[0].size(), 512u);
        for (size_t i = 0; i < 512; ++i)
            ASSERT_NEAR(a.vectors[0][i], b.vectors[0][i], 1e-4) << text.toStdString();
    }
    const QStringList lines = work.log_lines();
    EXPECT_EQ(count_lines(lines, QStringLiteral("| INFO | Using CPU")), 2);
}

TEST_F(TextEmbeddingTest, CaseAndPiecesAfterTheFiftiethDoNotMatter)
{
    TextFeatureExtract model(false, fixture(QStringLiteral("txt_model.onnx")));
    const auto lower = model.predict(QStringLiteral("walking talker"));
    const auto upper = model.predict(QStringLiteral("Walking TALKER"));
    const auto other = model.predict(QStringLiteral("talker walking"));
    ASSERT_TRUE(lower.ok() && upper.ok() && other.ok());
    EXPECT_EQ(lower.vectors, upper.vectors);
    EXPECT_NE(lower.vectors, other.vectors) << "word order must reach the model";

    // A row has 52 places, two of them taken by [CLS] and [SEP]. The 50 repeats use up the rest,
    // so neither "talk" nor "hello world" reaches the model.
    QString fifty;
    for (int i = 0; i < 50; ++i)
        fifty += QStringLiteral("walk ");
    const auto a = model.predict(fifty + QStringLiteral("talk"));
    const auto b = model.predict(fifty + QStringLiteral("hello world"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.vectors, b.vectors);
}

TEST_F(TextEmbeddingTest, DirectMlRequestAndFailedRunFallBackToCpu)
{
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 1);
    ModelOptions options;
    options.factory = factory;
    TextFeatureExtract model(true, fixture(QStringLiteral("txt_model.onnx")), options);
    // The first run is forced to fail; predict then retries on the CPU and returns that result
    // without an error.
    const auto r = model.predict(QStringLiteral("hello world"));
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    ASSERT_EQ(r.vectors.size(), 1u);
    EXPECT_EQ(model.session().thread_counts(), (ThreadCounts{1, 1}));

    TextFeatureExtract reference(false, fixture(QStringLiteral("txt_model.onnx")));
    EXPECT_EQ(reference.predict(QStringLiteral("hello world")).vectors, r.vectors);

    const QStringList lines = work.log_lines();
    EXPECT_EQ(count_lines(lines, QStringLiteral("| INFO | GPU not available or incompatible, falling back to CPU. Error: ")), 1);
    EXPECT_EQ(count_lines(lines, QStringLiteral("| ERROR | Error during prediction with provider: forced run failure")), 1);
    EXPECT_EQ(count_lines(lines, QStringLiteral("| INFO | Fallback to CPU provider successful")), 1);
}

TEST_F(TextEmbeddingTest, TokenizerErrorComesBackFromTheRetry)
{
    // A vocabulary without [SEP]: every text fails to tokenize, on the first
    // attempt and again on the CPU retry.
    clip_tokenizer::unload_process_tokenizer();
    // "walk" is in this vocabulary, so the missing [SEP] alone causes the error. The file must be
    // in place before the model is built, since construction already needs a vocabulary.
    work.write(QStringLiteral("myvocab.txt"), QByteArray("[PAD]\n[UNK]\n[CLS]\nwalk\n"));
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 0);
    ModelOptions options;
    options.factory = factory;
    TextFeatureExtract model(false, fixture(QStringLiteral("txt_model.onnx")), options);
    const auto r = model.predict(QStringLiteral("walk"));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error.contains(QStringLiteral("[SEP]"))) << r.error.toStdString();
    // Tokenizing comes before the session run, so no run is counted, yet the retry still creates a
    // second session.
    EXPECT_EQ(factory->runs, 0);
    EXPECT_EQ(factory->creations, 2) << "the object moved to a CPU session";
    const QStringList lines = work.log_lines();
    EXPECT_EQ(count_lines(lines, QStringLiteral("| ERROR | Error during prediction with provider: ")), 1);
    EXPECT_EQ(count_lines(lines, QStringLiteral("| ERROR | Error during prediction with CPU provider: ")), 1);
}

// Runs on WorkDirTest directly, without the SetUp above, so the offset goes in through the options
// and myvocab.txt stays absent. Unloading first matters: a tokenizer left by an earlier test would
// be reused and the constructor would not throw.
TEST_F(WorkDirTest, TextModelNeedsTheVocabulary)
{
    clip_tokenizer::unload_process_tokenizer();
    ModelOptions options;
    options.weight_offset = model_test::fixture_offset();
    EXPECT_THROW(TextFeatureExtract(false, fixture(QStringLiteral("txt_model.onnx")), options), ModelLoadError);
}
