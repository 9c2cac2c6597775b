#include "model_test_support.h"

#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/model_session.h"

#include "temp_workdir.h"

#include <onnx/onnx_pb.h>

#include <gtest/gtest.h>

using namespace oriventa::model_inference;
using model_test::fixture;

TEST(SessionThreads, FollowTheProcessorCount)
{
    struct Row {
        unsigned processors;
        ThreadCounts expected;
    };
    const Row rows[] = {{1, {1, 1}}, {7, {1, 1}}, {8, {4, 2}}, {9, {4, 2}}, {16, {8, 2}}, {0, {1, 1}}};
    for (const auto& row : rows)
        EXPECT_EQ(session_thread_counts(row.processors), row.expected) << row.processors << " processors";
}

TEST(ModelBytes, ShiftedModelMatchesItsPlainTwinAfterLoading)
{
    const std::string shifted = read_shifted_model(fixture(QStringLiteral("img_model.onnx")), model_test::fixture_offset());
    onnx::ModelProto restored, plain;
    ASSERT_TRUE(restored.ParseFromString(shifted));
    ASSERT_TRUE(plain.ParseFromString(read_model_file(fixture(QStringLiteral("img_model_plain.onnx")))));
    ASSERT_EQ(restored.graph().initializer_size(), plain.graph().initializer_size());
    for (int i = 0; i < plain.graph().initializer_size(); ++i) {
        const auto& a = restored.graph().initializer(i);
        const auto& b = plain.graph().initializer(i);
        EXPECT_EQ(a.name(), b.name());
        EXPECT_EQ(a.data_type(), b.data_type());
        ASSERT_TRUE(a.has_raw_data()) << a.name();
        ASSERT_EQ(a.raw_data().size(), b.raw_data().size()) << a.name();
        const auto* x = reinterpret_cast<const float*>(a.raw_data().data());
        const auto* y = reinterpret_cast<const float*>(b.raw_data().data());
        for (size_t k = 0; k < a.raw_data().size() / sizeof(float); ++k)
            ASSERT_NEAR(x[k], y[k], 1e-6) << a.name() << "[" << k << "]";
    }
}

TEST(ModelBytes, IntegerInitializerCannotTakeTheShift)
{
    try {
        read_shifted_model(fixture(QStringLiteral("int_initializer.onnx")), 0.5);
        FAIL() << "an int64 initializer was shifted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("INT64"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("0.5"), std::string::npos) << "the offset leaked: " << e.what();
    }
}

TEST_F(WorkDirTest, DirectMlRequestFallsBackToCpuAndLogsIt)
{
    SessionLoadSpec spec;
    spec.need_gpu = true;
    spec.onnx_path = fixture(QStringLiteral("FaceRec.onnx"));
    spec.success_line = QStringLiteral("Using GPU");
    spec.fallback_line = QStringLiteral("Using CPU");
    ModelSession session(spec);
    ASSERT_TRUE(session.has_session());
    EXPECT_FALSE(session.on_requested_provider());
    const QStringList lines = work.log_lines();
    EXPECT_EQ(model_test::count_lines(
                  lines, QStringLiteral("| INFO | GPU not available or incompatible, falling back to CPU. Error: ")
                             + QStringLiteral("DmlExecutionProvider")),
              1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(model_test::count_lines(lines, QStringLiteral("| INFO | Using CPU")), 1);
    EXPECT_EQ(session.input_names(), std::vector<std::string>{"image"});
    ASSERT_EQ(session.input_shape().size(), 4u);
    EXPECT_EQ(session.input_shape()[0].symbol, "batch");
    EXPECT_EQ(session.input_shape()[2].value, 112);
}
