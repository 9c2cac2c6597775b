// The batch handlers' counting and progress records, and the duration text.
#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/save_data_processs/json_cbor.h"
#include "temp_workdir.h"
#include <functional>

using namespace std::chrono_literals;

namespace {

// Returns one record per path without any real analysis, so the tests see the counting and
// reporting alone. The hook runs before the result is made, which lets a test change the stop
// event or the queues in the middle of a batch.
class FixedAnalyser : public BatchAnalyser {
public:
    std::optional<AnalysedBatch> get_feature_data(const BatchData& batch, const Json&) override
    {
        ++calls;
        if (during_analysis)
            during_analysis();
        if (fail)
            return std::nullopt;
        AnalysedBatch b;
        for (const QString& p : batch.img_paths) {
            AnalysedRecord r;
            r.info["file_path"] = p.toStdString();
            b.images_info.push_back(r);
        }
        return b;
    }
    int calls = 0;
    bool fail = false;
    std::function<void()> during_analysis;
};

// The scan is built with NoRun and the tests call its batch handlers directly. The fixture holds
// the receiving ends of both queues and reads there what the handlers sent.
class Handlers : public WorkDirTest {
protected:
    Handlers()
    {
        Json record = Json::object();
        record["folder_path"] = "/pics/holiday";
        record["scan_or_in"] = "scan";
        record["is_mainBody"] = true;
        scan = std::make_unique<ImageScan>(ImageScan::NoRun{}, record, progress.sender, stop, features.sender);
        auto a = std::make_unique<FixedAnalyser>();
        // The scan owns the analyser after the move; this pointer is only for reading and steering
        // it, and it is dead once scan is replaced.
        analyser = a.get();
        scan->image_feature_detector = std::move(a);
        // 150 pictures with 100 done leave 50 pending, the base of the numbers expected below.
        scan->image_total = 150;
        scan->processed_items = 100;
    }

    // Empties the queue without waiting, so each call returns only the records sent since the call
    // before.
    std::vector<Json> records()
    {
        std::vector<Json> out;
        for (;;) {
            QueueGet g = progress.receiver->get(0);
            if (g.status != QueueStatus::Item)
                return out;
            out.push_back(cbor_to_json(g.message.body));
        }
    }
    int feature_items()
    {
        int n = 0;
        while (features.receiver->get(0).status == QueueStatus::Item)
            ++n;
        return n;
    }

    // Pictures that failed to load are entered as errors and do not appear among the paths, yet
    // the handlers must count them as processed.
    static BatchData pictures(int loaded, int failed)
    {
        BatchData b;
        for (int i = 0; i < loaded; ++i)
            b.img_paths << QStringLiteral("/pics/holiday/%1.jpg").arg(i);
        for (int i = 0; i < failed; ++i)
            b.set_error(QStringLiteral("/pics/holiday/bad%1.jpg").arg(i), QStringLiteral("broken"));
        return b;
    }

    ProcessQueue progress = make_process_queue();
    ProcessQueue features = make_process_queue();
    StopEvent stop;
    // Declared after the queues and the stop event, so it is destroyed before them.
    std::unique_ptr<ImageScan> scan;
    FixedAnalyser* analyser = nullptr;
};

TEST(DurationText, AsTheProgressShowsIt)
{
    // From a day upwards the days are split off: 200000 s is 2 days (172800 s) and 27200 s, which
    // is 7:33:20. Negative times count back from a full day, so -5 is -1 day plus 23:59:55.
    // Fractions are cut, not rounded.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00:00"},        {65, "0:01:05"},          {3600, "1:00:00"},        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"}, {200000, "2 days, 7:33:20"}, {-5, "-1 day, 23:59:55"}, {3.7, "0:00:03"}};
    for (const auto& [s, text] : cases)
        EXPECT_EQ(duration_text(s), QString::fromUtf8(text)) << s;
}

TEST_F(Handlers, PictureBatchesCountFailuresAndEstimateTheRest)
{
    const Json first = scan->counts_record(QStringLiteral("时间预估中..."), true);
    EXPECT_EQ(first["pending_image"], 50);
    EXPECT_EQ(first["indexed_image"], "");
    EXPECT_EQ(first["title"], "holiday");

    // The closing batch carries no pictures; it must neither reach the analyser nor send a record.
    BatchData end;
    end.done = true;
    scan->process_feature_data(end);
    EXPECT_EQ(analyser->calls, 0);
    EXPECT_TRUE(records().empty());

    // The estimate follows from this: 10 pictures in 20 s make 2 s each, and the 40 left (150 -
    // 110) need 80 s, shown as 0:01:20. The two failures count in the 110 and in the pace.
    scan->start_time -= 20; // the batch took 20 s
    scan->process_feature_data(pictures(8, 2));
    EXPECT_EQ(feature_items(), 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["processed_items"], 110);
    EXPECT_EQ(r[0]["pending_image"], 40);
    EXPECT_EQ(r[0]["inventory_image"], 110);
    EXPECT_EQ(r[0]["main_body"], true);
    EXPECT_EQ(r[0]["scan_or_in"], "scan");
    EXPECT_EQ(r[0]["estimated_time_remaining"], "0:01:20");
    EXPECT_FALSE(r[0].contains("indexed_image"));

    // A failed analysis still travels (as the empty result) and counts.
    analyser->fail = true;
    scan->process_feature_data(pictures(5, 0));
    EXPECT_EQ(feature_items(), 1);
    // The five pictures of the failed analysis are added to the 110, so the total can still be
    // reached.
    EXPECT_EQ(scan->processed_items, 115);
}

TEST_F(Handlers, ASaveProcessGoneIsAFailureUnlessTheJobWasStopped)
{
    // The save process sees a stop first, writes what it holds and ends;
    // the scan meets the closed queue before it has seen the stop itself.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped during the batch" : "not stopped");
        // The round before has closed its receiver, so each round needs a new queue and a new stop
        // event, made before the scan that takes them.
        features = make_process_queue();
        stop = StopEvent();
        Json record = Json::object();
        record["folder_path"] = "/pics/holiday";
        record["scan_or_in"] = "in";
        scan = std::make_unique<ImageScan>(ImageScan::NoRun{}, record, progress.sender, stop, features.sender);
        auto a = std::make_unique<FixedAnalyser>();
        // The hook runs inside process_feature_data of the same round, so capturing the loop
        // variable by reference is sound.
        a->during_analysis = [&] {
            if (stopped)
                stop.set();
            // Dropping the receiver closes the queue after the analysis but before its result is
            // sent, so the sending itself meets the closed queue.
            features.receiver.reset();
        };
        scan->image_feature_detector = std::move(a);
        scan->image_total = 10;
        scan->process_feature_data(pictures(4, 0));
        bool error_told = false;
        for (const Json& r : records())
            error_told = error_told || r.contains("error_text");
        EXPECT_EQ(error_told, !stopped);
        EXPECT_EQ(scan->failed(), !stopped);
    }
}

TEST_F(Handlers, VideoBatchesReportProgressAndTheVideoCountsOnce)
{
    BatchData frames = pictures(3, 0);
    frames.file_type = QStringLiteral("video");
    frames.total_seconds = 10;
    // Progress follows the last frame's second: 5 of 10 gives 0.5.
    frames.frame_seconds = QList<double>{3, 4, 5};
    scan->process_video_feature_data(frames, QStringLiteral("/pics/holiday/clip.mp4"));
    // The second batch of the same video leaves the count at 100. Only add_video_process raises
    // it, to 101, so a video counts once however many batches it takes.
    scan->process_video_feature_data(frames, QStringLiteral("/pics/holiday/clip.mp4"));
    scan->add_video_process();
    const auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["video_path"], "clip.mp4");
    EXPECT_EQ(r[0]["video_process"], 0.5);
    EXPECT_EQ(r[0]["estimated_time_remaining"], "0:00:00"); // nothing analysed yet
    EXPECT_EQ(r[1]["processed_items"], 100);
    EXPECT_EQ(r[2]["processed_items"], 101);

    frames.total_seconds = 0; // broken length: logged, no record
    scan->process_video_feature_data(frames, QStringLiteral("/pics/holiday/clip.mp4"));
    EXPECT_TRUE(records().empty());

    // After a stop the handlers send neither records nor features, not even for a batch already
    // loaded.
    stop.set();
    scan->process_feature_data(pictures(2, 0));
    scan->add_video_process();
    EXPECT_TRUE(records().empty());
    // The feature queue was not read earlier in this test, so the zero covers the video batches
    // above too.
    EXPECT_EQ(feature_items(), 0);
}

} // namespace

TEST(PictureLoaders, CountFollowsTheCoresWithinTwoToEightAndTheBatches)
{
    struct Case {
        int cores;
        qsizetype pictures;
        int batch;
        int loaders;
    } cases[] = {
        {1, 1000, 10, 2}, {2, 1000, 10, 2}, {4, 1000, 10, 3}, {6, 1000, 10, 4}, {8, 1000, 10, 6},
        {12, 1000, 10, 8}, {64, 1000, 10, 8},
        // Never a loader without a whole batch to do.
        {8, 25, 10, 3}, {8, 10, 10, 1}, {8, 1, 12, 1}, {8, 0, 12, 1},
    };
    // The number of batches caps the result and goes before the minimum of two. With 8 cores, 25
    // pictures in tens make three batches (10, 10, 5), so 6 loaders become 3; 10 pictures make one
    // batch and need one loader. No pictures at all still give 1, not 0.
    for (const Case& c : cases)
        EXPECT_EQ(picture_loader_count(c.cores, c.pictures, c.batch), c.loaders)
            << c.cores << " cores, " << c.pictures << " pictures in batches of " << c.batch;
}
