/*
 * Follows pictures from pixels to the 512-value vectors of the picture and face models. The
 * preparation tests call the resize and normalising functions alone; the others build an embedder,
 * predict, and compare vectors by their largest difference. Failures are forced through a
 * FlakyFactory handed over in ModelOptions, and its counters, together with the log in the
 * temporary folder, show which sessions were made and which runs were tried. The weights of
 * img_model.onnx are stored shifted, so the offset has to reach FeatureExtract, through the
 * options or through the environment variable that EmbeddingTest sets.
 */
#include "model_test_support.h"

#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/image_preprocess.h"

#include "temp_workdir.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace oriventa::model_inference;
using model_test::count_lines;
using model_test::fixture;

namespace {

// A colourful test picture that differs with `seed`.
cv::Mat picture(int seed, int width = 320, int height = 240)
{
    // Plain integer patterns, so a seed and a size give the same pixels in each run. The seed
    // changes the slopes, and the disc moves 7 pixels and grows by 1 per step. Values wrap at 256:
    // with seed 0, x 100 and y 10 the first channel is 310 % 256 = 54.
    cv::Mat img(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * (seed + 3) + y) % 256),
                                                static_cast<uchar>((y * (seed + 5) + 7 * seed) % 256),
                                                static_cast<uchar>((x * y / 31 + 40 * seed) % 256));
    cv::circle(img, {width / 3 + seed * 7, height / 2}, 30 + seed, cv::Scalar(250, 20, 90), -1);
    return img;
}

cv::Mat grey_copy(const cv::Mat& rgb)
{
    // The grey values are copied into three equal channels, so the result has the size and type of
    // the colour picture and differs from it in colour alone.
    cv::Mat grey = grey_bt601(rgb);
    cv::Mat out;
    cv::cvtColor(grey, out, cv::COLOR_GRAY2RGB);
    return out;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b)
{
    // A size mismatch fails the test without ending it, since a function that returns a value
    // cannot use ASSERT; the loop therefore stops at the shorter vector.
    EXPECT_EQ(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
    return d;
}

ModelOptions with_factory(std::shared_ptr<SessionFactory> f)
{
    // The offset goes straight into the options, so tests that do not derive from EmbeddingTest
    // need no environment variable. Callers keep their own shared pointer to the factory to read
    // its counters afterwards.
    ModelOptions o;
    o.weight_offset = model_test::fixture_offset();
    o.factory = std::move(f);
    return o;
}

// The shifted fixtures are read with the offset the settings give, as the
// program does.
class EmbeddingTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        // 17 significant digits are enough for a double to read back exactly; with fewer, the
        // rounding error would go into the shifted weights.
        qputenv("ORIVENTA_weight_offset", QByteArray::number(model_test::fixture_offset(), 'g', 17));
    }
    // The variable belongs to the whole process and would otherwise still be set for tests that
    // run later.
    void TearDown() override { qunsetenv("ORIVENTA_weight_offset"); }
};

}  // namespace

TEST(PicturePreparation, ScalesByTheBrightestValueAndStretches)
{
    // Brightest value 200 becomes 1.0 before the mean and deviation.
    cv::Mat flat(480, 640, CV_8UC1, cv::Scalar(200));
    const cv::Mat square = resize_lanczos(flat, 224, 224);
    ASSERT_EQ(square.size(), cv::Size(224, 224));
    std::vector<float> planes(3 * 224 * 224);
    write_normalised_planes(square, planes.data());
    // The planes lie one after the other, 224 * 224 = 50176 values each, so these indexes are the
    // first pixel of each plane. The single grey channel feeds all three, and they differ by mean
    // and deviation: 0.594 / 0.225 = 2.64 in plane 0, 0.544 / 0.224 = 2.43 in plane 1.
    EXPECT_NEAR(planes[0], (1.0 - 0.406) / 0.225, 1e-5);
    EXPECT_NEAR(planes[224 * 224], (1.0 - 0.456) / 0.224, 1e-5);
    EXPECT_NEAR(planes[2 * 224 * 224], (1.0 - 0.485) / 0.229, 1e-5);

    // Plane 0 comes from blue: a pure blue picture has 1.0 only there.
    cv::Mat blue(16, 16, CV_8UC3, cv::Scalar(0, 0, 255));
    // Pictures come in as RGB, so the third channel is blue, and the planes are written in the
    // opposite order: blue, green, red. The two dark channels give negative values, such as -0.456
    // / 0.224 = -2.04 for green.
    std::vector<float> bp(3 * 16 * 16);
    write_normalised_planes(blue, bp.data());
    EXPECT_NEAR(bp[0], (1.0 - 0.406) / 0.225, 1e-5);
    EXPECT_NEAR(bp[16 * 16], (0.0 - 0.456) / 0.224, 1e-5);
    EXPECT_NEAR(bp[2 * 16 * 16], (0.0 - 0.485) / 0.229, 1e-5);
}

TEST(PicturePreparation, AllBlackPictureStaysFinite)
{
    // The brightest value is 0 here, and dividing by it would give NaN. The pixels have to stay 0,
    // so that plane 0 becomes -0.406 / 0.225 = -1.80.
    cv::Mat black(64, 48, CV_8UC1, cv::Scalar(0));
    std::vector<float> planes(3 * 64 * 48);
    write_normalised_planes(black, planes.data());
    for (float v : planes)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(planes[0], -0.406 / 0.225, 1e-5);
}

TEST(PicturePreparation, LanczosKeepsFlatAreasAndAntialiases)
{
    // A flat picture stays flat at any size (weights sum to one).
    cv::Mat flat(97, 131, CV_8UC3, cv::Scalar(17, 130, 254));
    const cv::Mat small = resize_lanczos(flat, 23, 11);
    const cv::Mat big = resize_lanczos(flat, 300, 200);
    for (const cv::Mat* m : {&small, &big})
        for (int y = 0; y < m->rows; ++y)
            for (int x = 0; x < m->cols; ++x)
                ASSERT_EQ(m->at<cv::Vec3b>(y, x), cv::Vec3b(17, 130, 254));
    // One-pixel stripes shrunk 8 times average out instead of aliasing.
    cv::Mat stripes(64, 256, CV_8UC1);
    for (int x = 0; x < 256; ++x)
        stripes.col(x).setTo(x % 2 ? 255 : 0);
    // The width comes first: 256 columns become 32, the 64 rows stay.
    const cv::Mat shrunk = resize_lanczos(stripes, 32, 64);
    // The mean of 0 and 255 is 127.5, while picking single pixels would give 0 or 255. The two
    // outermost columns on each side are left out, as the filter window reaches past the picture
    // there.
    for (int x = 2; x < 30; ++x)
        EXPECT_NEAR(shrunk.at<uchar>(10, x), 128, 2) << x;
}

TEST_F(EmbeddingTest, BatchGivesOneVectorPerPictureInOrder)
{
    FeatureExtract model(false, fixture(QStringLiteral("img_model.onnx")));
    std::vector<cv::Mat> pictures;
    // The sizes run from 200x150 to 360x190, so the pictures fit one batch only after each has
    // been resized to the model's input.
    for (int i = 0; i < 5; ++i)
        pictures.push_back(picture(i, 200 + 40 * i, 150 + 10 * i));
    const EmbeddingResult batch = model.predict(pictures);
    ASSERT_TRUE(batch.ok()) << batch.error.toStdString();
    ASSERT_EQ(batch.vectors.size(), 5u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(batch.vectors[i].size(), 512u);
        // Running each picture alone ties vector i to picture i; a batch returned in another order
        // would fail here. The small tolerance allows for rounding that differs between batch
        // sizes.
        const EmbeddingResult single = model.predict(pictures[i]);
        ASSERT_TRUE(single.ok());
        ASSERT_EQ(single.vectors.size(), 1u);
        EXPECT_LT(max_abs_diff(batch.vectors[i], single.vectors[0]), 1e-5) << "picture " << i;
    }
    // Without this check a model that ignores its input would pass the comparisons above.
    EXPECT_GT(max_abs_diff(batch.vectors[0], batch.vectors[1]), 1e-3) << "different pictures, same vector";

    // QImage input gives the same vectors as cv::Mat input.
    QList<QImage> images;
    // The row length is passed because QImage otherwise assumes rows padded to four bytes. The
    // QImage built on m.data does not own the pixels; copy() gives the list images of its own.
    for (const auto& m : pictures)
        images.push_back(QImage(m.data, m.cols, m.rows, static_cast<qsizetype>(m.step), QImage::Format_RGB888).copy());
    const EmbeddingResult from_qt = model.predict(images);
    ASSERT_TRUE(from_qt.ok());
    for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_LT(max_abs_diff(from_qt.vectors[i], batch.vectors[i]), 1e-6);
}

TEST_F(EmbeddingTest, ColourReachesTheFaceModelOnly)
{
    const cv::Mat colour = picture(3);
    const cv::Mat grey = grey_copy(colour);
    FeatureExtract pictures(false, fixture(QStringLiteral("img_model.onnx")));
    const auto a = pictures.predict(std::vector<cv::Mat>{colour, grey});
    ASSERT_TRUE(a.ok());
    // Exact equality, without a tolerance: the picture model's preparation drops colour, so both
    // entries of the batch hold the same numbers.
    EXPECT_EQ(a.vectors[0], a.vectors[1]);

    FaceFeatureExtract faces(false, fixture(QStringLiteral("FaceRec.onnx")), true, 112);
    const auto b = faces.predict(std::vector<cv::Mat>{colour, grey});
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b.vectors[0].size(), 512u);
    // The same pair has to differ here, which shows that colour survives the face model's
    // preparation.
    EXPECT_GT(max_abs_diff(b.vectors[0], b.vectors[1]), 1e-3);
    EXPECT_EQ(faces.input_height().value, 112);
}

TEST_F(EmbeddingTest, ShiftedModelGivesThePlainTwinsVectors)
{
    // The plain twin is read unshifted by the face class; both see the same
    // prepared batch.
    FeatureExtract shifted(false, fixture(QStringLiteral("img_model.onnx")));
    FaceFeatureExtract plain(false, fixture(QStringLiteral("img_model_plain.onnx")));
    const std::vector<cv::Mat> pictures{picture(1), picture(2), picture(7)};
    // The pictures are prepared once and the tensor is given to each model, so a difference
    // between the vectors can come from the weights alone. The shape is three pictures of three
    // planes.
    const InputTensor batch(shifted.read_images(pictures), {3, 3, 224, 224});
    const auto a = shifted.predict(batch);
    const auto b = plain.predict(batch);
    ASSERT_TRUE(a.ok() && b.ok());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_LT(max_abs_diff(a.vectors[i], b.vectors[i]), 1e-4);

    // Read without the shift, the stored file gives other vectors.
    FaceFeatureExtract unshifted(false, fixture(QStringLiteral("img_model.onnx")));
    const auto c = unshifted.predict(batch);
    ASSERT_TRUE(c.ok());
    // Shows that the offset matters: were it too small to change the vectors, the comparison above
    // would pass without any shift being undone.
    EXPECT_GT(max_abs_diff(a.vectors[0], c.vectors[0]), 1e-3);
}

TEST_F(EmbeddingTest, CropViewsGiveTheVectorsOfTheirCopies)
{
    // Subject and face crops arrive as views into the whole picture; a crop
    // already at the model's size skips the resize.
    const cv::Mat whole = picture(6, 400, 300);
    // A crop made with a Rect shares the whole picture's memory. Its rows are 150 * 3 = 450 bytes
    // long but start 400 * 3 = 1200 bytes apart, so code that reads it as one block would pick up
    // pixels from outside the crop.
    const cv::Mat subject = whole(cv::Rect(37, 21, 150, 190));
    const cv::Mat face = whole(cv::Rect(201, 99, 112, 112));
    // The test means something only for views with gaps between their rows, so that is settled
    // first.
    ASSERT_FALSE(subject.isContinuous());
    ASSERT_FALSE(face.isContinuous());
    FeatureExtract pictures(false, fixture(QStringLiteral("img_model.onnx")));
    FaceFeatureExtract faces(false, fixture(QStringLiteral("FaceRec.onnx")), true, 112);
    // clone() packs the rows together. The two entries have equal pixels and differ only in memory
    // layout, so their vectors must be identical.
    const auto a = pictures.predict(std::vector<cv::Mat>{subject, subject.clone()});
    const auto b = faces.predict(std::vector<cv::Mat>{face, face.clone()});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.vectors[0], a.vectors[1]);
    EXPECT_EQ(b.vectors[0], b.vectors[1]);
}

TEST_F(EmbeddingTest, AllBlackPictureGivesFiniteVector)
{
    FeatureExtract model(false, fixture(QStringLiteral("img_model.onnx")));
    const auto r = model.predict(std::vector<cv::Mat>{cv::Mat(50, 70, CV_8UC3, cv::Scalar::all(0))});
    ASSERT_TRUE(r.ok());
    // at(0) throws when there is no vector, where an index would read past the end.
    for (float v : r.vectors.at(0))
        ASSERT_TRUE(std::isfinite(v));
}

TEST_F(EmbeddingTest, EmptyListRunsNothingAndKeepsTheSession)
{
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 0);
    FeatureExtract model(false, fixture(QStringLiteral("img_model.onnx")), false, 224, with_factory(factory));
    const auto r = model.predict(std::vector<cv::Mat>{});
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.vectors.empty());
    // An empty list has to return before the runtime is called. A failed run would log an error
    // and replace the session with a CPU one, which would show as a second creation and a changed
    // on_requested_provider().
    EXPECT_EQ(factory->runs, 0);
    EXPECT_EQ(factory->creations, 1);
    EXPECT_TRUE(model.session().on_requested_provider());
    EXPECT_EQ(count_lines(work.log_lines(), QStringLiteral("Error during prediction")), 0);
}

TEST(EmbeddingLoading, LoadingLinesOfEachClass)
{
    struct Row {
        bool need_gpu;
        int fail_creations;
        const char* expected_line;
        bool face;
    };
    // FeatureExtract logs "Using 1" when the first attempt works and "Using 2" after a fallback,
    // whatever caused it. FaceFeatureExtract logs "Using CPU" in both of its rows.
    const Row rows[] = {
        {false, 0, "| INFO | Using 1", false},
        {true, 0, "| INFO | Using 2", false},   // DirectML is not in this build
        {false, 1, "| INFO | Using 2", false},  // CPU creation failed once
        {false, 0, "| INFO | Using CPU", true},
        {true, 0, "| INFO | Using CPU", true},
    };
    for (const auto& row : rows) {
        // A fresh folder per row gives each model its own log, so the counts start from zero.
        TempWorkDir dir;
        auto factory = std::make_shared<model_test::FlakyFactory>(row.fail_creations, 0);
        const auto opts = with_factory(factory);
        std::unique_ptr<detail::PictureEmbedder> model;
        if (row.face)
            model = std::make_unique<FaceFeatureExtract>(row.need_gpu, fixture(QStringLiteral("FaceRec.onnx")), true,
                                                         112, opts);
        else
            model = std::make_unique<FeatureExtract>(row.need_gpu, fixture(QStringLiteral("img_model.onnx")), false,
                                                     224, opts);
        const QStringList lines = dir.log_lines();
        // A refused CPU creation takes the same path as a missing GPU, so the third row expects
        // the "GPU not available" line although no GPU was asked for.
        const bool fell_back = row.need_gpu || row.fail_creations;
        EXPECT_EQ(count_lines(lines, QString::fromUtf8(row.expected_line)), 1) << lines.join(u'\n').toStdString();
        EXPECT_EQ(count_lines(lines, QStringLiteral("| INFO | GPU not available or incompatible, falling back to CPU. Error: ")),
                  fell_back ? 1 : 0);
        if (row.need_gpu) {
            EXPECT_EQ(count_lines(lines, QStringLiteral("DmlExecutionProvider is not available")), 1);
        }
        // The object still answers.
        const auto r = model->predict(std::vector<cv::Mat>{picture(0)});
        EXPECT_TRUE(r.ok()) << r.error.toStdString();
        EXPECT_EQ(r.vectors.size(), 1u);
    }
}

TEST(EmbeddingLoading, FailedLoadsThrowAfterTheirLogLine)
{
    struct Row {
        const char* file;
        int fail_creations;
        const char* line;
        const char* absent;
    };
    // A missing file has its own line and must not get the general "Failed to load model" as well.
    // The last row needs two refusals, because a single one is absorbed by the fallback, as the
    // test above shows.
    const Row rows[] = {
        {"no_such_model.onnx", 0, "| ERROR | Model file not found", "Failed to load model: "},
        {"int_initializer.onnx", 0, "| ERROR | Failed to load model: Initializer 'shape' of element type INT64", nullptr},
        {"img_model.onnx", 2, "| ERROR | Failed to load model: forced creation failure", nullptr},
    };
    for (const auto& row : rows) {
        TempWorkDir dir;
        auto factory = std::make_shared<model_test::FlakyFactory>(row.fail_creations, 0);
        // The log is read after the constructor has thrown, so the line must be written before the
        // exception leaves it.
        EXPECT_THROW(FeatureExtract(false, fixture(QString::fromUtf8(row.file)), false, 224, with_factory(factory)),
                     ModelLoadError)
            << row.file;
        const QStringList lines = dir.log_lines();
        EXPECT_EQ(count_lines(lines, QString::fromUtf8(row.line)), 1) << row.file << "\n" << lines.join(u'\n').toStdString();
        if (row.absent) {
            EXPECT_EQ(count_lines(lines, QString::fromUtf8(row.absent)), 0);
        }
        EXPECT_EQ(count_lines(lines, QString::number(model_test::fixture_offset())), 0) << "the offset was logged";
    }
}

TEST_F(EmbeddingTest, LoadModelKeepsLoadingErrorsInside)
{
    QString error;
    // load_model turns the constructor's exception into a null pointer and puts the reason into
    // the string.
    EXPECT_EQ(load_model<FeatureExtract>(&error, false, fixture(QStringLiteral("missing.onnx"))), nullptr);
    EXPECT_FALSE(error.isEmpty());
    // Emptied so that the last check speaks for the second load alone.
    error.clear();
    auto model = load_model<FaceFeatureExtract>(&error, false, fixture(QStringLiteral("FaceRec.onnx")), true, 112);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(EmbeddingTest, FailedRunMovesToCpuForGoodAndRetries)
{
    const std::vector<cv::Mat> pictures{picture(4), picture(5)};
    FeatureExtract reference(false, fixture(QStringLiteral("img_model.onnx")));
    const auto expected = reference.predict(pictures);
    ASSERT_TRUE(expected.ok());

    // No creation is refused and one run is: the first attempt throws, and the retry on a newly
    // made CPU session goes through.
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 1);
    FeatureExtract model(false, fixture(QStringLiteral("img_model.onnx")), false, 224, with_factory(factory));
    const auto r = model.predict(pictures);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    ASSERT_EQ(r.vectors.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_LT(max_abs_diff(r.vectors[i], expected.vectors[i]), 1e-5);
    // One creation for the original session and one for its CPU replacement, which works with a
    // single thread of each kind.
    EXPECT_EQ(factory->creations, 2);
    EXPECT_FALSE(model.session().on_requested_provider());
    EXPECT_EQ(model.session().thread_counts(), (ThreadCounts{1, 1}));

    const QStringList lines = work.log_lines();
    EXPECT_EQ(count_lines(lines, QStringLiteral("| ERROR | Error during prediction with provider: forced run failure")), 1);
    EXPECT_EQ(count_lines(lines, QStringLiteral("| INFO | Fallback to CPU provider successful")), 1);

    // Later calls run on that CPU session directly.
    ASSERT_TRUE(model.predict(pictures).ok());
    // Still two: the replacement is kept, and a later call neither makes another session nor goes
    // back to the first one.
    EXPECT_EQ(factory->creations, 2);
}

TEST_F(EmbeddingTest, BothAttemptsFailingGiveTheRetrysText)
{
    // Two refusals use up both the first attempt and the retry; a single one would be hidden by
    // the fallback.
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 2);
    FeatureExtract model(false, fixture(QStringLiteral("img_model.onnx")), false, 224, with_factory(factory));
    const auto r = model.predict(std::vector<cv::Mat>{picture(0)});
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.vectors.empty());
    EXPECT_EQ(r.error, QStringLiteral("forced run failure"));
    EXPECT_EQ(count_lines(work.log_lines(),
                          QStringLiteral("| ERROR | Error during prediction with CPU provider: forced run failure")),
              1);

    // A picture that cannot be used fails the whole call, also on the retry.
    const auto bad = model.predict(std::vector<cv::Mat>{picture(0), cv::Mat()});
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error.contains(QStringLiteral("empty"))) << bad.error.toStdString();
}

TEST_F(EmbeddingTest, WarmUpRunsOneBlackPicture)
{
    auto factory = std::make_shared<model_test::FlakyFactory>(0, 0);
    FaceFeatureExtract model(false, fixture(QStringLiteral("FaceRec.onnx")), true, 112, with_factory(factory));
    // Warming up swallows no failure unnoticed here: one run and no error line mean the black
    // picture went through at the first attempt.
    model.warm_up();
    EXPECT_EQ(factory->runs, 1);
    EXPECT_EQ(count_lines(work.log_lines(), QStringLiteral("Error during prediction")), 0);
}
