// The subject detector end to end through ONNX Runtime on planted stand-ins.
#include "detection_test_support.h"

#include "modules/model_inference/fernet.h"
#include "modules/model_inference/yolox_onnx.h"
#include "temp_workdir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <thread>

using namespace oriventa::model_inference;
using namespace detection_test;

namespace {

// What the planted rows give on a 640 x 480 picture: the class-5 twin of the
// first box is merged away, the box below the picture sits on the last row,
// the huge one on the last column, the infinite and NaN rows are left out.
const std::string kPlantedCoord =
    "10,300,20,400,0.75,3.0;"
    "276,338,479,479,0.3499999940395355,7.0;"
    "639,639,18,30,0.3199999928474426,10.0;"
    "400,600,50,200,0.20000000298023224,1.0;";
const std::vector<double> kPlantedLabels{3, 7, 10, 1};

class YoloxDetector : public WorkDirTest {
protected:
    // The encrypted stand-in at the installed model path, with its key in the setting.
    std::string install_encrypted()
    {
        work.write(QStringLiteral("model/img2_model.onnx"),
                   QByteArray::fromStdString(read_file(fixture(QStringLiteral("yolox_planted.fernet")))));
        return "model/img2_model.onnx";
    }
    EnvVar key{"ORIVENTA_MODEL_DET", fixture_key()};
    cv::Mat picture{480, 640, CV_8UC3, cv::Scalar(90, 120, 150)};
};

}  // namespace

TEST_F(YoloxDetector, EncryptedModelGivesTheCoordinateStringOfThePlantedRows)
{
    StdoutCapture out;
    YOLOXONNX detector(false, install_encrypted());
    ASSERT_TRUE(detector.has_session());
    const SubjectResult r = detector.forward(picture);
    EXPECT_EQ(r.coord, kPlantedCoord);
    EXPECT_EQ(r.labels, kPlantedLabels);
    EXPECT_EQ(out.lines(), QStringList{QStringLiteral("Using CPU")});

    // A prepared input gives the same result; so does a grey QImage.
    const LetterboxInput prepared = YOLOXONNX::preprocess(picture);
    EXPECT_EQ(detector.forward(picture, &prepared.data).coord, kPlantedCoord);
    QImage grey(640, 480, QImage::Format_Grayscale8);
    grey.fill(100);
    EXPECT_EQ(detector.forward(grey).coord, kPlantedCoord);
}

TEST_F(YoloxDetector, NoCandidateGivesTheWholePictureRecord)
{
    YOLOXONNX detector(false, fixture(QStringLiteral("yolox_empty.onnx")).toStdString(), true, false);
    const SubjectResult r = detector.forward(picture);
    EXPECT_EQ(r.coord, "0,640,0,480,0,12;");
    EXPECT_EQ(r.labels, std::vector<double>{12});
    // Whatever the category arguments.
    EXPECT_EQ(detector.forward(picture, nullptr, "3", true).coord, "0,640,0,480,0,12;");
}

TEST_F(YoloxDetector, WrongKeyOrAlteredFileFailsConstructionClearly)
{
    const std::string path = install_encrypted();
    {
        EnvVar wrong("ORIVENTA_MODEL_DET", "pCGMvl5o_3zWeJ2WkNyY37WzUOwNCOGllWRdQ3OLGUA=");
        StdoutCapture out;
        try {
            YOLOXONNX detector(false, path);
            FAIL() << "constructed with a wrong key";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("signature does not match"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(out.lines().isEmpty());
    }
    // A plain model where a token is expected is not a token.
    EXPECT_THROW(YOLOXONNX(false, fixture(QStringLiteral("yolox_planted.onnx")).toStdString()), std::runtime_error);
}

TEST_F(YoloxDetector, MissingFilePrintsModelNotFoundAndEveryRunFails)
{
    StdoutCapture out;
    YOLOXONNX detector(true, "model/img2_model.onnx");
    EXPECT_FALSE(detector.has_session());
    // The run's error names the missing file in words the search's bar shows.
    try {
        detector.forward(picture);
        ADD_FAILURE() << "a run without a model succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "缺少模型文件 model/img2_model.onnx：请在模型下载窗口下载，或把它放入程序文件夹的 model 文件夹");
    }
    EXPECT_EQ(out.lines(), QStringList{QStringLiteral("Model not found")});
}

TEST_F(YoloxDetector, GpuRequestFallsBackToCpuAtCreation)
{
    StdoutCapture out;
    YOLOXONNX detector(true, install_encrypted());
    const QStringList lines = out.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("GPU not available or incompatible, falling back to CPU. Error:  ")));
    EXPECT_EQ(lines[1], QStringLiteral("Using CPU"));
    EXPECT_EQ(detector.forward(picture).coord, kPlantedCoord);
}

TEST_F(YoloxDetector, FailedRunRetriesOnCpuOnceThenRaises)
{
    auto once = std::make_shared<FailingRuns>(1);
    YOLOXONNX detector(false, install_encrypted(), true, true, once);
    {
        StdoutCapture out;
        EXPECT_EQ(detector.forward(picture).coord, kPlantedCoord);
        const QStringList lines = out.lines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[0], QStringLiteral("Error during prediction with provider: forced run failure"));
        EXPECT_EQ(lines[1], QStringLiteral("Fallback to CPU provider successful"));
    }
    auto always = std::make_shared<FailingRuns>(0, true);
    YOLOXONNX broken(false, install_encrypted(), true, true, always);
    StdoutCapture out;
    try {
        broken.forward(picture);
        FAIL() << "no error after two failed runs";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error during prediction with CPU provider: forced run failure");
    }
    EXPECT_EQ(out.lines().last(), QStringLiteral("Error during prediction with CPU provider: forced run failure"));
    EXPECT_EQ(always->runs.load(), 2);
}

TEST_F(YoloxDetector, OutputOfAnotherElementTypeIsAClearError)
{
    YOLOXONNX detector(false, install_encrypted(), true, true, std::make_shared<DoubleOutputs>());
    try {
        detector.forward(picture);
        FAIL() << "a 64-bit output was decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not float32"), std::string::npos) << e.what();
    }
}

TEST_F(YoloxDetector, EightThreadsShareOneDetectorThroughAFallback)
{
    // The first run fails: its thread swaps in a CPU session while the
    // others keep running.
    auto flaky = std::make_shared<FailingRuns>(1);
    YOLOXONNX detector(false, install_encrypted(), true, true, flaky);
    StdoutCapture out;
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                try {
                    results[t].push_back(detector.forward(picture).coord);
                } catch (const std::exception& e) {
                    results[t].push_back(std::string("error: ") + e.what());
                }
            }
        });
    for (auto& th : threads)
        th.join();
    for (const auto& per_thread : results)
        EXPECT_EQ(per_thread, std::vector<std::string>(3, kPlantedCoord));
    EXPECT_EQ(out.lines().count(QStringLiteral("Fallback to CPU provider successful")), 1);
}

TEST_F(YoloxDetector, ConcurrentFallbackLinesStayWhole)
{
    // Every run fails twice: each thread prints its three lines while the
    // others print theirs. No line may be cut by another's text.
    auto always = std::make_shared<FailingRuns>(0, true);
    YOLOXONNX detector(false, install_encrypted(), true, true, always);
    StdoutCapture out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i)
                EXPECT_THROW(detector.forward(picture), std::runtime_error);
        });
    for (auto& th : threads)
        th.join();
    const QStringList expected{QStringLiteral("Error during prediction with provider: forced run failure"),
                               QStringLiteral("Fallback to CPU provider successful"),
                               QStringLiteral("Error during prediction with CPU provider: forced run failure")};
    const QStringList lines = out.lines();
    EXPECT_EQ(lines.size(), 8 * 4 * 3);
    for (const QString& line : lines)
        EXPECT_TRUE(expected.contains(line)) << line.toStdString();
}
