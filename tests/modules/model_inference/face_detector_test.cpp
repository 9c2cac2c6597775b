// The face detector: transforms, suppression, the detection pass on an
// encrypted planted stand-in, the wrapper and its coordinate string.
#include "detection_test_support.h"

#include "modules/model_inference/face_detect.h"
#include "modules/model_inference/model_detector.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oriventa::model_inference;
using namespace oriventa::model_inference::face_detect;
using namespace detection_test;

TEST(FaceTransform, StretchesToTheInputAndNormalises)
{
    // Mean 127 and divisor 128 take 255 to (255 - 127) / 128 = 1 and 0 to -127 / 128 = -0.9921875.
    // Both are exact in binary, so the comparison needs no tolerance.
    const PredictionTransform t({640, 480}, {127, 127, 127}, 128);
    struct Case {
        int w, h;
        unsigned char value;
        float expected;
    } cases[] = {
        {640, 480, 127, 0.0f}, {640, 480, 255, 1.0f}, {640, 480, 0, -0.9921875f},
        {1280, 480, 255, 1.0f}, {320, 240, 0, -0.9921875f},
    };
    // The pictures are of one colour, so resizing cannot change the value, and the 1280x480 case
    // shows that the aspect ratio is not kept.
    for (const Case& c : cases) {
        const cv::Mat out = t(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar::all(c.value)));
        ASSERT_EQ(out.rows, 480);
        ASSERT_EQ(out.cols, 640);
        ASSERT_EQ(out.type(), CV_32FC3);
        EXPECT_EQ(out.at<cv::Vec3f>(100, 100)[1], c.expected) << c.w << "x" << c.h;
    }
    EXPECT_EQ(Resize()(Sample{cv::Mat(10, 20, CV_8UC3, cv::Scalar(0))}).image.size(), cv::Size(300, 300));
    // A picture already of the target size still comes back as a new image.
    const cv::Mat same(480, 640, CV_8UC3, cv::Scalar(9, 9, 9));
    // Copies of a cv::Mat share pixels. If Resize returned its input when the size already
    // matched, the setTo below would overwrite the caller's picture.
    cv::Mat resized = Resize({640, 480})(Sample{same}).image;
    resized.setTo(cv::Scalar(200, 200, 200));
    EXPECT_EQ(same.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
    EXPECT_THROW(t(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
    EXPECT_THROW(t(cv::Mat(48, 64, CV_8UC4, cv::Scalar(0))), std::invalid_argument);

    // Boxes and labels pass through as the same objects; an empty chain returns its inputs.
    std::vector<Box> boxes{{1, 2, 3, 4}};
    // Sample holds pointers to boxes and labels, so the caller's vectors must outlive it.
    std::vector<int> labels{1};
    const Sample s = Compose({})(Sample{cv::Mat(2, 2, CV_8UC3), &boxes, &labels});
    EXPECT_EQ(s.boxes, &boxes);
    EXPECT_EQ(s.labels, &labels);
}

TEST(FaceSuppression, HardNmsTable)
{
    // The scores all differ, so the table below can name the surviving rows by score alone.
    const std::vector<BoxScore> rows{
        {0, 0, 10, 10, 0.9f},   // best
        {0, 0, 10, 13, 0.8f},   // IoU 100/130 with the best
        {20, 0, 30, 10, 0.7f},  // apart
        {5, 5, 5, 5, 0.6f},     // no area
        {6, 6, 6, 6, 0.5f},     // no area
    };
    // A row goes only when its IoU with a kept row is above the threshold; equal is not enough.
    // candidate_size cuts the list before suppression: with 2, only 0.9 and 0.8 enter, and 0.8
    // then falls to 0.9. A negative size works like a slice end, so -2 leaves the top three of
    // five. Rows without area overlap nothing and stay.
    struct Case {
        const char* name;
        float thr;
        int top_k;
        int candidate_size;
        std::vector<float> kept;
    } cases[] = {
        {"overlap above the threshold", 0.5f, -1, 200, {0.9f, 0.7f, 0.6f, 0.5f}},
        {"overlap at the threshold survives", 100.0f / (130.0f + 1e-5f), -1, 200, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f}},
        {"top_k 1", 0.5f, 1, 200, {0.9f}},
        {"top_k 0 sets no limit", 0.5f, 0, 200, {0.9f, 0.7f, 0.6f, 0.5f}},
        {"candidate_size 2", 0.5f, -1, 2, {0.9f}},
        {"candidate_size -2 drops the two lowest", 0.9f, -1, -2, {0.9f, 0.8f, 0.7f}},
        {"candidate_size 0 keeps none", 0.5f, -1, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> kept;
        for (const BoxScore& r : nms2(rows, 0.3f, 0.85f, c.thr, 0.5f, c.top_k, c.candidate_size))
            kept.push_back(r[4]);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    EXPECT_TRUE(hard_nms({}, 0.3f).empty());
    const std::vector<float> self = iou_of({{0, 0, 2, 2}}, {0, 0, 2, 2});
    // The small term in the denominator keeps boxes without area from dividing by zero, at the
    // price of an IoU slightly below 1 for a box with itself.
    EXPECT_FLOAT_EQ(self[0], 4.0f / (4.0f + 1e-5f));
}

namespace {

// Each test gets a working folder, the right key in the environment and a picture twice the
// detector's 640 x 480 input in both directions, so detected boxes have to be scaled back up.
class FaceDetectorTest : public WorkDirTest {
protected:
    // Copies the encrypted model into the working folder under the name the tests load it by, and
    // returns its path.
    std::string install()
    {
        return work.write(QStringLiteral("qt6tifwidgetsd3.dll"),
                          QByteArray::fromStdString(read_file(fixture(QStringLiteral("face_planted.fernet")))))
            .toStdString();
    }
    // Being a member, the key is set before the test body runs and restored after it.
    EnvVar key{"ORIVENTA_FACE_DET_KEY", fixture_key()};
    cv::Mat picture{960, 1280, CV_8UC3, cv::Scalar(40, 80, 120)};
    // Each record is x1,x2,y1,y2,score,label, ended by a semicolon. Both x values come before the
    // y values, unlike the x1,y1,x2,y2 order of BoxListResult::boxes.
    const std::string expected = "800.0,960.0,120.0,360.0,0.95,1;320.0,640.0,480.0,720.0,0.9,1;";
};

}  // namespace

TEST_F(FaceDetectorTest, PlantedFacesBecomePixelBoxesAndTheFaceString)
{
    // Starts before construction, because creating the session may print too.
    StdoutCapture out;
    FaceDetection faces(false, install());
    const BoxListResult r = faces.predict(picture);
    ASSERT_TRUE(r.coord);
    EXPECT_EQ(*r.coord, expected);
    ASSERT_EQ(r.boxes.size(), 2u);
    EXPECT_EQ(r.boxes[1], (std::vector<double>{320, 480, 640, 720}));
    EXPECT_TRUE(out.lines().isEmpty());  // a CPU session made as asked prints nothing

    // Calls the inner detector directly, to see labels and scores before the wrapper turns them
    // into text.
    const FaceDetections raw = (*faces.yolov8_detector)(picture);
    EXPECT_EQ(raw.labels, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(raw.probs, (std::vector<float>{0.95f, 0.9f}));
    EXPECT_EQ(faces.yolov8_detector->input_height, 480);
    EXPECT_EQ(faces.yolov8_detector->input_width, 640);
}

TEST_F(FaceDetectorTest, MissingModelGivesEmptyResultAndOneLogLine)
{
    StdoutCapture out;
    // A missing file does not throw here: construction prints that the model is none, and the
    // later predict fails softly.
    FaceDetection faces(false, "qt6tifwidgetsd3.dll");
    const BoxListResult r = faces.predict(picture);
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_FALSE(r.coord.has_value());
    const QStringList lines = out.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("qt6tifwidgetsd3.dll is none"));
    EXPECT_GE(model_test::count_lines(lines, QStringLiteral("Error during prediction with CPU provider: ")), 1);
    const QStringList log = work.log_lines();
    // The console may repeat the error, but the log must hold it exactly once.
    ASSERT_EQ(model_test::count_lines(log, QStringLiteral("FaceDetection Error during prediction with CPU provider: ")),
              1)
        << log.join(QLatin1Char('\n')).toStdString();
}

TEST_F(FaceDetectorTest, WrongKeyFailsConstruction)
{
    const std::string path = install();
    // Replaces the fixture's key until the end of the test. Unlike a missing file, a model that
    // cannot be decrypted stops construction with an exception.
    EnvVar wrong("ORIVENTA_FACE_DET_KEY", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    EXPECT_THROW(FaceDetection(false, path), std::runtime_error);
}

TEST_F(FaceDetectorTest, GpuRequestAndRunFailureFallBackToCpu)
{
    // The single forced failure hits the first predict, which must recover on the CPU and still
    // return the full result; the second predict runs normally. The first two expected lines come
    // from the refused GPU session, so they need a runtime where the GPU cannot be used.
    auto flaky = std::make_shared<FailingRuns>(1);
    StdoutCapture out;
    FaceDetection faces(true, install(), flaky);
    EXPECT_EQ(*faces.predict(picture).coord, expected);
    EXPECT_EQ(*faces.predict(picture).coord, expected);
    const QStringList lines = out.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("GPU not available or incompatible, falling back to CPU. Error:  ")));
    EXPECT_EQ(lines[1], QStringLiteral("Using CPU for ONNX Runtime"));
    EXPECT_EQ(lines[2], QStringLiteral("Fallback to CPU provider successful"));
}

TEST_F(FaceDetectorTest, EightThreadsShareOneDetectorThroughAFallback)
{
    auto flaky = std::make_shared<FailingRuns>(1);
    FaceDetection faces(false, install(), flaky);
    StdoutCapture out;
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // 24 predictions share one detector and only one run fails. value_or makes a failed
            // prediction show up as a mismatch in the comparison, instead of reading an empty
            // optional.
            for (int i = 0; i < 3; ++i)
                results[t].push_back(faces.predict(picture).coord.value_or("<failed>"));
        });
    for (auto& th : threads)
        th.join();
    for (const auto& per_thread : results)
        EXPECT_EQ(per_thread, std::vector<std::string>(3, expected));
    // The switch to the fallback must happen once, not once for each waiting thread.
    EXPECT_EQ(out.lines().count(QStringLiteral("Fallback to CPU provider successful")), 1);
}

TEST_F(FaceDetectorTest, OutputsOfAnotherElementTypeOrOddErrorsFailSoftly)
{
    // Both factories misbehave on every run, so the CPU retry cannot rescue the prediction. The
    // cases share one log but expect different lines, which is why each count stays at 1.
    struct Case {
        const char* name;
        std::shared_ptr<SessionFactory> factory;
        QString log_line;
    } cases[] = {
        {"64-bit outputs are not read as 32-bit floats", std::make_shared<DoubleOutputs>(),
         QStringLiteral("FaceDetection FaceDetector: the scores output is not a float32 tensor")},
        {"an error that is no std::exception stays inside predict", std::make_shared<ThrowingOddly>(),
         QStringLiteral("FaceDetection unknown error")},
    };
    for (const Case& c : cases) {
        FaceDetection faces(false, install(), c.factory);
        const BoxListResult r = faces.predict(picture);
        EXPECT_TRUE(r.boxes.empty()) << c.name;
        EXPECT_FALSE(r.coord.has_value()) << c.name;
        EXPECT_EQ(model_test::count_lines(work.log_lines(), c.log_line), 1) << c.name;
    }
}

TEST(FaceSingleStage, DecodesCentreBoxesToPicturePixels)
{
    // The helpers of the unused single-stage path.
    EXPECT_EQ(xywh2xyxy({{320, 240, 64, 48}}), (std::vector<Box>{{288, 216, 352, 264}}));
    // The boxes share 2 of 6 units, an IoU of 1/3. At a threshold of exactly 1/3 the second box
    // goes and at 0.34 it stays, so this function suppresses on equality where the hard NMS above
    // does not.
    EXPECT_EQ(face_detect::nms({{0, 0, 2, 2}, {1, 0, 3, 2}}, {0.9f, 0.8f}, 1.0f / 3.0f), (std::vector<int>{0}));
    EXPECT_EQ(face_detect::nms({{0, 0, 2, 2}, {1, 0, 3, 2}}, {0.9f, 0.8f}, 0.34f), (std::vector<int>{0, 1}));
    // Two identical boxes without area leave only the better one.
    EXPECT_EQ(face_detect::nms({{1, 1, 1, 1}, {1, 1, 1, 1}}, {0.9f, 0.8f}, 0.5f), (std::vector<int>{0}));
}
