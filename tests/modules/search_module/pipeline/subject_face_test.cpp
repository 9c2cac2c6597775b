// Which pictures stand for one picture (subjects by category, faces,
// jewellery mode) and when the models are created, on the planted detectors.
#include "pipeline_test_support.h"

#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_session.h"

using namespace pipeline_test;

namespace {

// The planted subject rows on a 640 x 480 picture: a bag, two empty regions
// and a skirt.
const QString kPlantedCoord = QStringLiteral(
    "10,300,20,400,0.75,3.0;"
    "276,338,479,479,0.3499999940395355,7.0;"
    "639,639,18,30,0.3199999928474426,10.0;"
    "400,600,50,200,0.20000000298023224,1.0;");

// Wraps the flags in the object that the detector expects. With no flags the inner object is empty
// but present, which is different from a missing mainBody_select, and the detector treats the two
// differently.
Json choice(std::initializer_list<std::pair<const char*, int>> flags)
{
    Json select = Json::object();
    for (const auto& [name, flag] : flags)
        select[name] = flag;
    return Json{{"mainBody_select", select}};
}

// Reduces crops to width and height in their delivered order, so an expected list checks the order
// as well.
std::vector<cv::Size> sizes(const CropResult& r)
{
    std::vector<cv::Size> out;
    for (const cv::Mat& m : r.cropped_images)
        out.push_back(m.size());
    return out;
}

// Counts lines that contain the text, so two hits within one line count once.
int count_log(const QStringList& lines, const QString& needle)
{
    int n = 0;
    for (const QString& l : lines)
        n += l.contains(needle) ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(PipelineTest, SubjectCategoriesChooseCropsAndTheWholePicture)
{
    install();
    // cv::Mat takes rows before columns and cv::Size takes width before height, so 480, 640 here
    // and 640, 480 below describe the same picture.
    const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    const cv::Size whole(640, 480);
    struct Case {
        const char* name;
        Json param;
        std::vector<cv::Size> expected;
        int error_lines;
    };
    // The bag box spans x 10 to 300 and y 20 to 400, which is 290 x 380, or 110200 of 307200
    // pixels, about 36 %. The skirt box gives 200 x 150. The two other rows have no height (479 to
    // 479) or no width (639 to 639), so cutting them logs one error each, which explains the 2 in
    // the cases that cut every box.
    const std::vector<Case> cases = {
        {"bag chosen: its crop covers 36 %, no whole picture", choice({{"箱包", 1}}), {{290, 380}}, 0},
        {"nothing chosen: the whole picture", choice({}), {whole}, 0},
        {"other: every box cut (empty regions logged), whole picture last", choice({{"其他", 1}, {"玩具", 0}}),
         {{290, 380}, {200, 150}, whole}, 2},
        {"furniture with more than two boxes: whole picture", choice({{"家具", 1}}), {whole}, 0},
        {"clothing stands for tops, skirts, trousers, underwear", choice({{"服装", 1}}), {{200, 150}}, 0},
        {"an unknown name with flag 0 does no harm", choice({{"汽车", 0}, {"箱包", 1}}), {{290, 380}}, 0},
        {"an unknown name counts as other", choice({{"汽车", 1}}), {{290, 380}, {200, 150}, whole}, 2},
    };
    ImageFeatureDetector detector(false);
    for (const Case& c : cases) {
        // The log grows over all cases in this test, so only the lines added by the current call
        // are counted.
        const int before = count_log(work.log_lines(), QStringLiteral("main_body_detect_all Error: "));
        const CropResult r = detector.main_body_detect(picture, c.param);
        EXPECT_EQ(sizes(r), c.expected) << c.name;
        ASSERT_TRUE(r.coord) << c.name;
        // The string lists every planted detection whatever was chosen, including the two empty
        // regions that yield no crop.
        EXPECT_EQ(*r.coord, kPlantedCoord) << c.name;
        EXPECT_EQ(count_log(work.log_lines(), QStringLiteral("main_body_detect_all Error: ")) - before, c.error_lines)
            << c.name;
    }
    // Crops are views into the picture, the whole picture is the picture itself.
    const CropResult other = detector.main_body_detect(picture, choice({{"其他", 1}}));
    // Sharing pixels means that a crop is valid only as long as the picture's data is alive.
    EXPECT_EQ(other.cropped_images.back().data, picture.data);
    EXPECT_EQ(other.cropped_images.front().data, picture.ptr(20, 10));

    // A missing selection is an error, while the empty one in the cases above falls back to the
    // whole picture.
    EXPECT_THROW(detector.main_body_detect(picture, Json::object()), std::invalid_argument);
}

TEST_F(PipelineTest, NothingDetectedGivesExactlyOnePicture)
{
    Models m;
    m.subjects = false;
    m.empty_subjects = true;
    install(m);
    const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    ImageFeatureDetector detector(false);
    const CropResult bag = detector.main_body_detect(picture, choice({{"箱包", 1}}));
    EXPECT_EQ(sizes(bag), std::vector<cv::Size>{cv::Size(640, 480)});
    // With no detection, a box over the full 640 x 480 picture stands in, with score 0 and class
    // 12.
    EXPECT_EQ(*bag.coord, QStringLiteral("0,640,0,480,0,12;"));
    const CropResult lamp = detector.main_body_detect(picture, choice({{"灯具", 1}}));
    EXPECT_EQ(sizes(lamp), std::vector<cv::Size>{cv::Size(640, 480)});
}

TEST_F(PipelineTest, FacesAreCutInDetectorOrderAndTheFaceModelIsMadeOnce)
{
    install();
    const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    ImageFeatureDetector detector(false);
    // Constructing the detector creates no model. Each one appears at its first use, which the
    // pointer checks below follow.
    EXPECT_FALSE(detector.face_det || detector.face_rec || detector.fe || detector.dt || detector.ocr_engine);

    // A face model made for face vectors before any detection is replaced by
    // the first detection, and that one is kept.
    ASSERT_EQ(detector.feature_predict(picture, true).vectors.size(), 1u);
    const auto* early = detector.face_rec.get();
    detector.feature_predict(picture, true);
    EXPECT_EQ(detector.face_rec.get(), early);

    // The face path does not read the category choice, so an empty object is accepted here
    // although the subject path throws on it.
    const CropResult r = detector.main_body_detect(picture, Json::object(), true);
    // The first face spans x 400 to 480 and y 60 to 180, giving 80 x 120. The second spans 160 to
    // 320 and 240 to 360, giving 160 x 120.
    EXPECT_EQ(sizes(r), (std::vector<cv::Size>{{80, 120}, {160, 120}}));
    EXPECT_EQ(*r.coord, QStringLiteral("400.0,480.0,60.0,180.0,0.95,1;160.0,320.0,240.0,360.0,0.9,1;"));
    const auto* det = detector.face_det.get();
    const auto* rec = detector.face_rec.get();
    // The object behind early may be gone by now, so the pointer is compared and must not be
    // dereferenced.
    EXPECT_NE(rec, early);
    detector.main_body_detect(picture, Json::object(), true);
    EXPECT_EQ(detector.face_det.get(), det);
    EXPECT_EQ(detector.face_rec.get(), rec);
    EXPECT_EQ(detector.feature_predict(std::vector<cv::Mat>{r.cropped_images}, true).vectors.size(), 2u);
    EXPECT_EQ(detector.face_rec.get(), rec);
}

TEST_F(PipelineTest, FailingFaceDetectorGivesNoCropsAndANullString)
{
    Models m;
    m.faces = false;
    install(m);
    ImageFeatureDetector detector(false);
    const CropResult r = detector.main_body_detect(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1)), Json::object(), true);
    EXPECT_TRUE(r.cropped_images.empty());
    // No value at all, as opposed to an empty string: the detection failed, rather than finding no
    // faces.
    EXPECT_FALSE(r.coord);
    EXPECT_EQ(count_log(work.log_lines(), QStringLiteral("FaceDetection ")), 1);
    EXPECT_EQ(count_log(work.log_lines(), QStringLiteral("Face Det Error")), 0);
}

TEST_F(PipelineTest, AModelThatCannotBeMadeIsTriedAgainNextTime)
{
    Models m;
    m.picture = false;
    install(m);
    const cv::Mat picture(32, 32, CV_8UC3, cv::Scalar(5));
    ImageFeatureDetector detector(false);
    EXPECT_THROW(detector.feature_predict(picture, false), oriventa::model_inference::ModelLoadError);
    // The failed attempt leaves the pointer null. That is what makes the next call try again once
    // the file is in place, with the same detector.
    EXPECT_FALSE(detector.fe);
    work.write(QStringLiteral("model/img_model.onnx"), read_fixture(QStringLiteral("img_model.onnx")));
    const auto r = detector.feature_predict(picture, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.vectors.size(), 1u);
    EXPECT_EQ(r.vectors[0].size(), 512u);
}

TEST_F(PipelineTest, JewelleryModeCutsBothDetectorsBoxes)
{
    // Set before the detector is created and used. The fixture's TearDown turns it off again.
    Settings::ZHUBAO_DETECT = true;
    Models m;
    m.jewellery = true;
    install(m);
    ImageFeatureDetector detector(false);
    const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(7, 8, 9));
    const CropResult r = detector.main_body_detect(picture, Json::object(), true);  // faces ignored
    ASSERT_TRUE(r.coord);
    // Only the subject detector's rows are in the string. The jewellery boxes appear as crops but
    // not here.
    EXPECT_EQ(*r.coord, kPlantedCoord);
    // Two jewellery boxes and the two subject boxes with an area; the two
    // empty subject regions are logged.
    auto got = sizes(r);
    // The order of the crops is not part of the check, so they are sorted. The areas 1200, 3072,
    // 30000 and 110200 all differ, which makes the sorted order unambiguous.
    std::sort(got.begin(), got.end(), [](cv::Size a, cv::Size b) { return a.area() < b.area(); });
    EXPECT_EQ(got, (std::vector<cv::Size>{{40, 30}, {64, 48}, {200, 150}, {290, 380}}));
    EXPECT_EQ(count_log(work.log_lines(), QStringLiteral("box_list Error: ")), 2);
    // The call asked for faces, yet the face detector was never created, so the mode is decided
    // before any face work starts.
    EXPECT_FALSE(detector.face_det);
}
