// Detection workers over a batch, and the embedding of what they deliver.
#include "pipeline_test_support.h"

#include "modules/search_module/pipeline/semaphore_permit.h"

using namespace pipeline_test;

namespace {

// Selects the bag category alone. On the planted 640 x 480 detector this gives one 290 x 380 crop
// per picture and no whole picture, so the number of crops equals the number of pictures that
// succeeded.
Json bags()
{
    return Json{{"mainBody_select", Json{{"箱包", 1}}}};
}

}  // namespace

TEST_F(PipelineTest, WorkersDeliverInBatchOrderAndAFailedPictureNeverStopsTheOthers)
{
    install();
    auto factory = std::make_shared<SteeredRuns>();
    // The numbers count runs over the whole factory, not per picture, so this relies on the
    // workers running one after another: run 1 is a, runs 2 and 3 are b, run 4 is c.
    factory->fail = {2, 3};  // the second picture's run and its CPU retry
    ImageFeatureDetector detector(false, factory);
    const cv::Mat a(480, 640, CV_8UC3, cv::Scalar(1)), b(480, 640, CV_8UC3, cv::Scalar(2)),
        c(480, 640, CV_8UC3, cv::Scalar(3));
    const DetectionBatch r = detector.main_body_detect_threaded({a, b, c}, bags(), false);
    // One entry per crop, holding the index of its picture. Picture 1 delivered nothing and leaves
    // a gap instead of shifting picture 2 down.
    EXPECT_EQ(r.index_map, (std::vector<int>{0, 2}));
    ASSERT_EQ(r.images_to_process.size(), 2u);
    // The planted bag box starts at x 10, y 20, so its first pixel is row 20, column 10 of c.
    // Equal addresses prove that the crop is a view and not a copy.
    EXPECT_EQ(r.images_to_process[1].data, c.ptr(20, 10));
    EXPECT_EQ(r.coords.size(), 2u);
    EXPECT_TRUE(r.coords.contains(0) && r.coords.contains(2));
    ASSERT_TRUE(r.errors.contains(1));
    EXPECT_TRUE(r.errors.at(1).startsWith(QStringLiteral("main_body_detect: "))) << r.errors.at(1).toStdString();

    // The permit came back: the next call does not wait.
    ASSERT_TRUE(detector.thread_semaphore.try_acquire());
    // The check above took the permit itself, so it has to be returned before the next threaded
    // call needs it.
    detector.thread_semaphore.release();
    // The run counter has already passed 3, so nothing is refused here. Each picture holds two
    // planted faces, and its index therefore appears twice.
    const DetectionBatch faces = detector.main_body_detect_threaded({a, b}, bags(), true);
    EXPECT_EQ(faces.index_map, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_TRUE(faces.errors.empty());

    const DetectionBatch none = detector.main_body_detect_threaded({}, bags(), false);
    EXPECT_TRUE(none.images_to_process.empty() && none.index_map.empty() && none.coords.empty());
}

TEST_F(PipelineTest, CropsAreEmbeddedFortyEightAtATimeAndFiledUnderTheirPicture)
{
    Models m;
    m.subjects = false;
    m.empty_subjects = true;
    install(m);
    auto factory = std::make_shared<SteeredRuns>();
    ImageFeatureDetector detector(false, factory);
    // 49 pictures, one element each ("其他" crops the whole-picture box).
    BatchData batch;
    // 49 is one more than a full group of 48, which forces a second, short run.
    for (int i = 0; i < 49; ++i) {
        batch.img_paths.append(QStringLiteral("/lib/pics/%1.png").arg(i));
        batch.batch.append(noise_picture(40, 30, unsigned(i)));
    }
    const Json other{{"mainBody_select", Json{{"其他", 1}}}};
    const FeatureTriple t = detector.process_images_with_body_detection(batch, other, false);
    // Only runs with a 224-wide input are recorded, so the detector's own runs do not show up in
    // this list.
    EXPECT_EQ(factory->picture_batches, (std::vector<int>{48, 1}));
    ASSERT_EQ(t.temp_feature.size(), 49u);
    for (const auto& [idx, crops] : t.temp_feature) {
        EXPECT_EQ(crops.size(), 1u) << idx;
        EXPECT_EQ(crops.begin()->first, 0);
        EXPECT_EQ(crops.begin()->second.size(), 512u);
        EXPECT_FALSE(t.error_messages.at(idx));
        // The box reads x from 0 to 40 and y from 0 to 30, the full 40 x 30 picture, followed by
        // score 0 and class 12.
        EXPECT_EQ(*t.coords.at(idx), QStringLiteral("0,40,0,30,0,12;"));
    }

    // The model's error text goes to every picture of a failed call.
    factory->fail_width = 224;
    factory->picture_batches.clear();
    const FeatureTriple whole = detector.process_images_without_body_detection(batch, false);
    EXPECT_TRUE(whole.temp_feature.empty());
    ASSERT_EQ(whole.error_messages.size(), 49u);
    // Both groups fail, the one of 48 and the one of 1, so the text must appear 49 times.
    for (const auto& [idx, text] : whole.error_messages)
        EXPECT_EQ(*text, QStringLiteral("feature predict error message: forced run failure")) << idx;

    const FeatureTriple empty = detector.process_images_with_body_detection(BatchData{}, other, false);
    EXPECT_TRUE(empty.temp_feature.empty() && empty.coords.empty() && empty.error_messages.empty());
}

TEST(SemaphorePermitTest, OnlyTheLastOwnerGivesThePermitBack)
{
    std::binary_semaphore semaphore{1};
    {
        SemaphorePermit first(semaphore);
        EXPECT_FALSE(semaphore.try_acquire());
        SemaphorePermit moved(std::move(first));
        {
            const SemaphorePermit gone(std::move(moved));
        }
        ASSERT_TRUE(semaphore.try_acquire());  // given back exactly once
        // The permit is returned by hand before the block ends. There the two moved-from objects
        // are destroyed, and they must not release again, because a binary semaphore may not be
        // raised above 1.
        semaphore.release();
    }
    EXPECT_TRUE(semaphore.try_acquire());
}
