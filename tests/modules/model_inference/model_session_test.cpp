/*
 * Takes models from bytes on disk to running ONNX Runtime sessions. The ModelBytes tests pass
 * serialised models through the weight shift and parse the result again, so they compare tensors
 * and error texts. The session tests build a ModelSession from a SessionLoadSpec and look at its
 * thread counts, outputs and log lines. The runtime's environment and thread pool belong to the
 * whole process, so the pool test lets one session bring them up before it counts threads.
 */
#include "model_test_support.h"

#include "modules/model_inference/model_bytes.h"
#include "modules/model_inference/model_session.h"
#include "modules/model_inference/ort_env.h"

#include "temp_workdir.h"

#include <onnx/onnx_pb.h>

#include <gtest/gtest.h>

#include <QDir>

#include <cstring>
#include <memory>

using namespace oriventa::model_inference;
using model_test::fixture;

// The runtime's warnings are about its own choices; only its errors are
// written, and into the program's log.
TEST(OrtEnvironment, WritesOnlyErrors)
{
    EXPECT_EQ(ort_log_level(), ORT_LOGGING_LEVEL_ERROR);
    EXPECT_NO_THROW(ort_env());
}

TEST(SessionThreads, FollowTheProcessorCount)
{
    struct Row {
        unsigned processors;
        ThreadCounts expected;
    };
    // 7 and 8 stand on either side of the threshold: below it a session gets one thread of each
    // kind, from 8 up the first count is half the processors, rounded down (9 gives 4), and the
    // second is 2. A count of 0, which the standard library may report when it cannot tell, is
    // treated as one processor.
    const Row rows[] = {{1, {1, 1}}, {7, {1, 1}}, {8, {4, 2}}, {9, {4, 2}}, {16, {8, 2}}, {0, {1, 1}}};
    for (const auto& row : rows)
        EXPECT_EQ(session_thread_counts(row.processors), row.expected) << row.processors << " processors";
}

namespace {

// Linux keeps one directory per live thread under /proc/self/task, so the number of subdirectories
// is the thread count, whoever started the threads.
int process_threads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

}  // namespace

// Models that take turns (the analysis runs the picture, face and text
// models one after the other) run on the process's one pool: a pool per
// session kept its idle threads spinning while the next session worked.
TEST_F(WorkDirTest, SessionsRunOnTheProcessPool)
{
    if (machine_thread_counts().intra_op < 2)
        GTEST_SKIP() << "one thread per session on this machine: there is no pool to share";
    auto load = [](const QString& model) {
        SessionLoadSpec spec;
        spec.onnx_path = fixture(model);
        spec.success_line = QStringLiteral("Using CPU");
        auto session = std::make_unique<ModelSession>(spec);
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not
        // compile in a lambda that returns the session.
        EXPECT_TRUE(session->has_session()) << model.toStdString();
        return session;
    };
    auto run = [](ModelSession& session, std::int64_t side) {
        const InputTensor input(std::vector<float>(size_t(3 * side * side), 0.5f), {1, 3, side, side});
        EXPECT_EQ(session.run(input).size(), session.output_names().size());
    };
    // The first session brings the environment, its pool and the log's writer.
    auto first = load(QStringLiteral("FaceRec.onnx"));
    run(*first, 112);
    // The baseline is taken after a complete run, so threads started by loading or by a first run
    // are already in it.
    const int threads = process_threads();

    auto faces = load(QStringLiteral("FaceRec.onnx"));
    auto pictures = load(QStringLiteral("img_model_plain.onnx"));
    for (int turn = 0; turn < 2; ++turn) {
        run(*faces, 112);
        run(*pictures, 224);
    }
    // Without this check, sessions cut down to a single thread would also pass the count below, as
    // they add no threads either.
    EXPECT_EQ(faces->thread_counts(), machine_thread_counts());
    EXPECT_EQ(process_threads(), threads) << "sessions made threads of their own";
}

TEST(ModelBytes, ShiftedModelMatchesItsPlainTwinAfterLoading)
{
    const std::string shifted = read_shifted_model(fixture(QStringLiteral("img_model.onnx")), model_test::fixture_offset());
    onnx::ModelProto restored, plain;
    ASSERT_TRUE(restored.ParseFromString(shifted));
    ASSERT_TRUE(plain.ParseFromString(read_model_file(fixture(QStringLiteral("img_model_plain.onnx")))));
    // Tensors are paired by index, so both files must list their initializers in the same order;
    // the name check shows it when they do not. Values are compared within 1e-6 because undoing
    // the shift in floating point may round.
    ASSERT_EQ(restored.graph().initializer_size(), plain.graph().initializer_size());
    for (int i = 0; i < plain.graph().initializer_size(); ++i) {
        const auto& a = restored.graph().initializer(i);
        const auto& b = plain.graph().initializer(i);
        EXPECT_EQ(a.name(), b.name());
        EXPECT_EQ(a.data_type(), b.data_type());
        // The loop reads both buffers as floats up to the length of the first, so missing or
        // unequal raw data has to end the test here.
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
        // The offset is 0.5 so that the handler can search the message for that text: the error
        // must name the element type and not the offset.
        read_shifted_model(fixture(QStringLiteral("int_initializer.onnx")), 0.5);
        FAIL() << "an int64 initializer was shifted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("INT64"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("0.5"), std::string::npos) << "the offset leaked: " << e.what();
    }
}

namespace {

// A one-initializer model, serialised.
std::string model_with(const std::vector<std::int64_t>& dims, const std::string& raw)
{
    onnx::ModelProto model;
    model.set_ir_version(8);
    // Shape and bytes are stored as given, with no check that they agree: dims {2, 2} with 12
    // bytes make a tensor one float short.
    auto* t = model.mutable_graph()->add_initializer();
    t->set_name("w");
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims)
        t->add_dims(d);
    t->set_raw_data(raw);
    return model.SerializeAsString();
}

}  // namespace

TEST(ModelBytes, DamagedInitializersAreRefused)
{
    struct Row {
        const char* name;
        std::vector<std::int64_t> dims;
        std::string raw;
        const char* message;
    };
    // 2^40 times 2^40 is 2^80, which wraps to 0 in 64 bits and would then agree with the empty
    // data, so the product has to be checked for overflow. The {2, 2} tensor needs 4 * 4 = 16
    // bytes and has 12.
    const Row rows[] = {
        {"element count past 64 bits", {std::int64_t{1} << 40, std::int64_t{1} << 40}, "", "too many elements"},
        {"negative dimension", {-1, 4}, "", "negative dimension"},
        {"data shorter than the dimensions", {2, 2}, std::string(12, '\0'), "holds 12 bytes for 4 elements"},
    };
    for (const auto& row : rows) {
        try {
            shift_model_bytes(model_with(row.dims, row.raw), 0.5, QStringLiteral("."));
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

TEST_F(WorkDirTest, ExternalWeightsAreReadInsideTheModelFolderOnly)
{
    // The shift subtracts the offset. These values and 0.5 are exact in binary, so the results can
    // be compared for equality: 1.5 becomes 1.0 and -0.5 becomes -1.0.
    const float stored[4] = {1.5f, 2.5f, -0.5f, 10.5f};
    work.write(QStringLiteral("w.bin"), QByteArray(reinterpret_cast<const char*>(stored), sizeof(stored)));
    auto external_model = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        onnx::ModelProto model;
        model.set_ir_version(8);
        auto* t = model.mutable_graph()->add_initializer();
        t->set_name("w");
        t->set_data_type(onnx::TensorProto::FLOAT);
        t->add_dims(4);
        t->set_data_location(onnx::TensorProto::EXTERNAL);
        for (const auto& [key, value] : entries) {
            auto* e = t->add_external_data();
            e->set_key(key);
            e->set_value(value);
        }
        return model.SerializeAsString();
    };

    onnx::ModelProto shifted;
    ASSERT_TRUE(shifted.ParseFromString(
        shift_model_bytes(external_model({{"location", "w.bin"}, {"offset", "0"}, {"length", "16"}}), 0.5, work.path())));
    const auto& t = shifted.graph().initializer(0);
    // The shifted model has to carry its weights inline, since the caller gets bytes and a
    // reference to w.bin would bring back the unshifted values.
    EXPECT_NE(t.data_location(), onnx::TensorProto::EXTERNAL);
    ASSERT_EQ(t.raw_data().size(), sizeof(stored));
    float values[4];
    std::memcpy(values, t.raw_data().data(), sizeof(values));
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{1.0f, 2.0f, -1.0f, 10.0f}));

    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* message;
    };
    // w.bin holds 16 bytes and the tensor needs all of them. Offset 17 starts past the end, and
    // offset 4 without a length takes the remaining 12 bytes, three floats for four elements.
    const Row rows[] = {
        {"outside the folder", {{"location", "../w.bin"}}, "outside the model folder"},
        {"absolute path", {{"location", "/etc/passwd"}}, "outside the model folder"},
        {"length not a number", {{"location", "w.bin"}, {"length", "sixteen"}}, "invalid external data length"},
        {"negative offset", {{"location", "w.bin"}, {"offset", "-4"}}, "invalid external data offset"},
        {"length past the file", {{"location", "w.bin"}, {"length", "1099511627776"}}, "lies outside its file"},
        {"offset past the file", {{"location", "w.bin"}, {"offset", "17"}}, "lies outside its file"},
        {"too few bytes", {{"location", "w.bin"}, {"offset", "4"}}, "holds 12 bytes for 4 elements"},
    };
    for (const auto& row : rows) {
        try {
            shift_model_bytes(external_model(row.entries), 0.5, work.path());
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

TEST(ModelBytes, GraphWithoutInitializersKeepsItsContent)
{
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(read_model_file(fixture(QStringLiteral("FaceRec.onnx")))));
    model.mutable_graph()->clear_initializer();
    // Serialised after the initializers are cleared, so both sides of the final comparison come
    // from the same serialiser and not from the file's own encoding.
    const std::string bytes = model.SerializeAsString();
    onnx::ModelProto back;
    ASSERT_TRUE(back.ParseFromString(shift_model_bytes(bytes, 0.5, QStringLiteral("."))));
    EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST_F(WorkDirTest, DirectMlRequestFallsBackToCpuAndLogsIt)
{
    // Relies on a runtime without DirectML: the GPU request fails, its reason is logged once, and
    // the session is then made on the CPU.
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
    // A free axis is known by its symbol and a fixed one by its value: the batch size is open, the
    // height is 112.
    EXPECT_EQ(session.input_shape()[0].symbol, "batch");
    EXPECT_EQ(session.input_shape()[2].value, 112);
}
