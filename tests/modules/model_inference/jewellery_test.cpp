// The two-class jewellery detector and the size-aware suppression.
#include "detection_test_support.h"

#include "modules/model_inference/model_detector.h"
#include "modules/model_inference/yolo_nms.h"
#include "modules/model_inference/yolov8.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

using namespace oriventa::model_inference;
using namespace detection_test;
using yolo_nms::non_max_suppression;

TEST(SizeAwareSuppression, Table)
{
    using Rows = std::vector<std::vector<double>>;
    // Corners are inclusive, so 0 to 19 spans 20 pixels. Rows come out with the largest bottom
    // edge first, whatever their input order. That edge also decides which of two near duplicates
    // stays: 99 beats 94. Values after the fourth are carried along and play no part.
    struct Case {
        const char* name;
        Rows in;
        Rows out;
    } cases[] = {
        {"empty", {}, {}},
        {"single row", {{1, 2, 3, 4, 9}}, {{1, 2, 3, 4, 9}}},
        // Inclusive areas 400 and 100: ratio 0.25, IoU 0.25.
        {"small box inside a large one survives", {{0, 0, 19, 19}, {5, 5, 14, 14}}, {{0, 0, 19, 19}, {5, 5, 14, 14}}},
        // Equal 10 x 10 boxes sharing 10 x 6 of 140: IoU 0.43.
        {"moderate overlap survives", {{0, 0, 9, 9}, {0, 4, 9, 13}}, {{0, 4, 9, 13}, {0, 0, 9, 9}}},
        // 100 x 100 and 100 x 95 sharing 100 x 95: IoU 0.95, ratio 0.95.
        {"near duplicate leaves the lower-lying box", {{0, 0, 99, 99, 1}, {0, 0, 99, 94, 2}}, {{0, 0, 99, 99, 1}}},
        {"ordered by bottom edge, extra values kept", {{0, 0, 1, 1, 7}, {10, 10, 11, 15, 8}},
         {{10, 10, 11, 15, 8}, {0, 0, 1, 1, 7}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(non_max_suppression(c.in, 0.8, 0.8), c.out) << c.name;

    // IoU and size ratio exactly at their thresholds: not suppressed.
    // 10 x 10 and 10 x 8 inside it: IoU 0.8, ratio 0.8.
    const Rows at{{0, 0, 9, 9}, {0, 0, 9, 7}};
    EXPECT_EQ(non_max_suppression(at, 0.8, 0.8).size(), 2u);
    // Lowering both limits to 0.79 puts the same pair above them, so one row goes.
    EXPECT_EQ(non_max_suppression(at, 0.79, 0.79).size(), 1u);
    // A row needs at least four values, and all rows must have the same length.
    EXPECT_THROW(non_max_suppression({{1, 2, 3}}, 0.8, 0.8), std::invalid_argument);
    EXPECT_THROW(non_max_suppression({{1, 2, 3, 4}, {1, 2, 3, 4, 5}}, 0.8, 0.8), std::invalid_argument);
}

TEST(JewelleryDetector, PlantedCandidatesThroughTheWrapper)
{
    const std::string path = fixture(QStringLiteral("yolov8_planted.onnx")).toStdString();
    StdoutCapture out;
    Detection detection(false, path);
    const BoxListResult r = detection.predict(cv::Mat(480, 1280, CV_8UC3, cv::Scalar(5, 5, 5)));
    ASSERT_TRUE(r.coord);
    // The overlapping class-1 candidate goes, the tie takes class 0, the
    // candidate at the 0.3 threshold is dropped.
    EXPECT_EQ(*r.coord, "576.0,704.0,216.0,264.0,0.8,0;160.0,240.0,60.0,90.0,0.5,0;");
    EXPECT_EQ(out.lines(), QStringList{QStringLiteral("Using CPU ")});

    YOLOv8 strict(false, path);  // default thresholds 0.7 and 0.3
    // A single-channel picture is accepted here, while the face transform rejects one. The second
    // candidate scores 0.5, under the default 0.7, so one box is left.
    const YoloDetections d = strict(cv::Mat(480, 1280, CV_8UC1, cv::Scalar(5)));
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.boxes[0], (yolov8::Box{576, 216, 704, 264}));
    EXPECT_EQ(d.class_ids, (std::vector<std::int64_t>{0}));
    // The class id is the index into this list, so its order must match the model: 0 is big, 1 is
    // small.
    EXPECT_EQ(yolov8::class_names, (std::vector<std::string>{"big", "small"}));
}

TEST(JewelleryDetector, OutputsOfAnotherElementTypeOrOddErrorsFailSoftly)
{
    // Must exist before the detectors run, so that their log lines land in a fresh folder.
    TempWorkDir work;
    const std::string path = fixture(QStringLiteral("yolov8_planted.onnx")).toStdString();
    struct Case {
        std::shared_ptr<SessionFactory> factory;
        QString log_line;
    } cases[] = {
        {std::make_shared<DoubleOutputs>(), QStringLiteral("Detection YOLOv8: the first output is not a float32 tensor")},
        {std::make_shared<ThrowingOddly>(), QStringLiteral("Detection unknown error")},
    };
    // Construction succeeds with either factory; the fault shows only in predict, which must
    // return an empty result and write one log line.
    for (const Case& c : cases) {
        Detection detection(false, path, c.factory);
        const BoxListResult r = detection.predict(cv::Mat(480, 1280, CV_8UC3, cv::Scalar(5, 5, 5)));
        EXPECT_TRUE(r.boxes.empty());
        EXPECT_FALSE(r.coord);
        EXPECT_EQ(model_test::count_lines(work.log_lines(), c.log_line), 1) << c.log_line.toStdString();
    }
}

TEST(JewelleryDetector, MissingFileFailsConstruction)
{
    // FaceDetection tolerates a missing model until predict, but YOLOv8 throws at once.
    EXPECT_THROW(YOLOv8(false, "no_such_jewellery_model.onnx"), std::runtime_error);
}

#include "modules/model_inference/coord_string.h"

TEST(CoordString, EmptyRegionsAreNeverCropped)
{
    // Edges are clamped to the 640 x 480 picture before the size is taken: -5.5, -3, 2000, 2000
    // becomes the whole picture. A rectangle with no width or height left, reversed edges or a NaN
    // gives nullopt, so callers must test the result before cropping.
    struct Case {
        double x1, y1, x2, y2;
        std::optional<cv::Rect> rect;
    } cases[] = {
        {10, 20, 300, 400, cv::Rect(10, 20, 290, 380)},
        {639, 18, 639, 30, std::nullopt},       // zero width (a box beyond the right edge)
        {276, 479, 338, 479, std::nullopt},     // zero height
        {50, 60, 40, 70, std::nullopt},         // edges reversed
        {-5.5, -3, 2000, 2000, cv::Rect(0, 0, 640, 480)},
        {0, 0, std::nan(""), 10, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(subject_crop_rect(c.x1, c.y1, c.x2, c.y2, 640, 480), c.rect) << c.x1 << "," << c.y1;
    // The second field is x2, not y1, so 640 lands there. Labels are read as doubles, which lets
    // both 12 and 3.0 through, and the final semicolon adds no empty record.
    const auto records = parse_coord_string("0,640,0,480,0,12;10,300,20,400,0.75,3.0;");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].label, 3.0);
    EXPECT_EQ(records[0].x2, 640.0);
    // A record must have six fields; five are refused instead of being filled up.
    EXPECT_THROW(parse_coord_string("1,2,3,4,5;"), std::invalid_argument);
}
