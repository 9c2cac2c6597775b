// One loader batch through get_feature_data: records, vectors and failures.
#include "pipeline_test_support.h"

using namespace pipeline_test;

namespace {

class BatchAnalysis : public PipelineTest {
protected:
    // Sets the record's folder to pics, the root under which the tests write their pictures. The
    // relative path in each record is measured from it, which is how pics/sub/c.png becomes
    // sub/c.png.
    Json job(bool image_search, bool main_body, bool face, bool color = false, bool ocr = false)
    {
        Json r = job_record(image_search, main_body, face, color, ocr);
        r["folder_path"] = work.file(QStringLiteral("pics")).toStdString();
        return r;
    }

    // Each picture gets its own noise seed, so no two are alike, and the third lies in a subfolder
    // to exercise relative paths.
    QStringList three_pictures()
    {
        return {write_picture(QStringLiteral("pics/a.png"), noise_picture(640, 480, 1)),
                write_picture(QStringLiteral("pics/b.png"), noise_picture(640, 480, 2)),
                write_picture(QStringLiteral("pics/sub/c.png"), noise_picture(640, 480, 3))};
    }

    // Counts log lines, not occurrences: a line that holds the text twice counts once.
    int log_count(const QString& needle)
    {
        int n = 0;
        for (const QString& l : work.log_lines())
            n += l.contains(needle) ? 1 : 0;
        return n;
    }
};

// Compared as text, so each digit and the closing semicolon matter. The long fractions are 32-bit
// floats written out as doubles: 0.35 becomes 0.3499999940395355, while 0.75 is exact and stays
// short.
const QString kPlantedCoord = QStringLiteral(
    "10,300,20,400,0.75,3.0;276,338,479,479,0.3499999940395355,7.0;"
    "639,639,18,30,0.3199999928474426,10.0;400,600,50,200,0.20000000298023224,1.0;");

}  // namespace

TEST_F(BatchAnalysis, PicturesAndALoaderFailureBecomeRecordsAndVectors)
{
    install();
    ImageFeatureDetector detector(false);
    BatchData batch = picture_batch(three_pictures());
    const QString bad = work.file(QStringLiteral("pics/bad.jpg"));
    // The failed file is only reported to the batch and never written to disk. The batch then
    // holds three pictures and one error, which makes four records with the failure last.
    batch.set_error(bad, QStringLiteral("cannot identify image file"));

    const auto result = detector.get_feature_data(batch, job(true, true, true));
    ASSERT_TRUE(result);
    const auto& info = result->images_info;
    ASSERT_EQ(info.size(), 4u);
    // Ids must rise strictly in record order, but they need not be consecutive.
    for (size_t i = 1; i < info.size(); ++i)
        EXPECT_GT(info[i].file_id, info[i - 1].file_id);
    EXPECT_EQ(info[2].file_path_split, QStringLiteral("sub/c.png"));
    EXPECT_EQ(info[2].file_name, QStringLiteral("c.png"));
    for (int i = 0; i < 3; ++i) {
        const ImageInfoRecord& r = info[size_t(i)];
        EXPECT_EQ(r.status, 0) << i;
        EXPECT_FALSE(r.file_info) << i;
        EXPECT_EQ(r.coord.value_or(QString()), kPlantedCoord);
        EXPECT_EQ(r.img_copy, batch.batch[i]);
        EXPECT_EQ(r.width.value_or(0), 640);
        EXPECT_EQ(r.height.value_or(0), 480);
        // A picture for which no text recognition was asked keeps null here, whereas the failure
        // record below carries an empty array. The two must stay distinguishable.
        EXPECT_TRUE(r.ocr_results.is_null());
        EXPECT_FALSE(r.palette || r.color_lab_matrix || r.frame_second);
        EXPECT_EQ(r.folder_id, 7);
        ASSERT_TRUE(result->image_features.contains(r.file_id));
        // With picture search on, "0" is the whole picture's vector and faces carry the prefix
        // face_. A job for faces alone numbers them without the prefix, as the next test shows.
        EXPECT_EQ(sub_keys(result->image_features.at(r.file_id)),
                  (std::vector<QString>{QStringLiteral("0"), QStringLiteral("face_0"), QStringLiteral("face_1")}));
    }
    const ImageInfoRecord& failure = info[3];
    EXPECT_EQ(failure.file_path, bad);
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(failure.file_info.value_or(QString()), QStringLiteral("cannot identify image file"));
    EXPECT_EQ(failure.ocr_results, Json::array());
    EXPECT_TRUE(failure.img_copy.isNull());
    EXPECT_FALSE(failure.coord || failure.width || failure.height || failure.palette);
    // A file that could not be loaded still gets an id and a record, but no entry among the
    // vectors.
    EXPECT_FALSE(result->image_features.contains(failure.file_id));
}

TEST_F(BatchAnalysis, FlagsChooseThePasses)
{
    install();
    const QStringList paths = three_pictures();
    {
        // A record without a flag: the batch fails before any model is made.
        ImageFeatureDetector detector(false);
        Json no_face = job(true, true, true);
        no_face.erase("is_face");
        EXPECT_FALSE(detector.get_feature_data(picture_batch(paths), no_face));
        EXPECT_EQ(log_count(QStringLiteral("get_feature_data: recognition_param has no is_face")), 1);
        // The models are made on demand, so null pointers prove that the record was checked before
        // any of them was loaded.
        EXPECT_FALSE(detector.fe || detector.dt || detector.face_det || detector.face_rec);
    }
    {
        // Nothing asked for: records without vectors, and still no model.
        ImageFeatureDetector detector(false);
        // Only the main body flag is on. Without picture search it starts no pass of its own, so
        // no subject detector is made.
        const auto r = detector.get_feature_data(picture_batch(paths), job(false, true, false));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->images_info.size(), 3u);
        EXPECT_TRUE(r->image_features.empty());
        EXPECT_FALSE(detector.fe || detector.dt || detector.face_det || detector.face_rec);
    }
    {
        // Faces only: the face vectors under 0, 1; whole pictures with flags 1/0.
        ImageFeatureDetector detector(false);
        const auto faces = detector.get_feature_data(picture_batch(paths), job(false, false, true));
        ASSERT_TRUE(faces);
        for (const auto& r : faces->images_info) {
            // No subject detection ran, so the coordinates are absent rather than an empty string.
            EXPECT_FALSE(r.coord);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(sub_keys(faces->image_features.at(r.file_id)),
                      (std::vector<QString>{QStringLiteral("0"), QStringLiteral("1")}));
        }
        // The face pass works without the picture model and the subject detector, so neither may
        // have been loaded.
        EXPECT_FALSE(detector.dt || detector.fe);
        Json ones = job(true, false, false);
        // The number 0 must switch the pass off just as false does; a subject detector made below
        // would show that it did not.
        ones["is_mainBody"] = 0;
        // Uses the detector that has just done the faces job: which passes run is decided anew
        // from each record.
        const auto whole = detector.get_feature_data(picture_batch(paths), ones);
        ASSERT_TRUE(whole);
        for (const auto& r : whole->images_info)
            EXPECT_EQ(sub_keys(whole->image_features.at(r.file_id)), std::vector<QString>{QStringLiteral("0")});
        EXPECT_FALSE(detector.dt);
    }
}

TEST_F(BatchAnalysis, AFailedBatchLeavesTheObjectUsable)
{
    Models m;
    // Installs everything except the picture model, which makes loading it fail on first use.
    m.picture = false;
    install(m);
    const QStringList paths = three_pictures();
    ImageFeatureDetector detector(false);
    // A model that cannot be loaded fails the batch as a whole: there is no result, not one
    // failure record per picture.
    EXPECT_FALSE(detector.get_feature_data(picture_batch(paths), job(true, false, false)));
    EXPECT_EQ(log_count(QStringLiteral("get_feature_data: ")), 1);
    // The model file appears while the detector object already exists. The second call succeeds
    // only if the earlier failure was not remembered.
    work.write(QStringLiteral("model/img_model.onnx"), read_fixture(QStringLiteral("img_model.onnx")));
    const auto r = detector.get_feature_data(picture_batch(paths), job(true, false, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image_features.size(), 3u);
}

TEST_F(BatchAnalysis, APictureWhoseDetectionFailedSaysSoWhileTheOthersKeepTheirs)
{
    install();
    auto factory = std::make_shared<SteeredRuns>();
    // Both runs have to fail: if only run 2 were listed, the retry would succeed and the picture
    // would keep its result.
    factory->fail = {2, 3};  // the second picture's subject run and its retry
    ImageFeatureDetector detector(false, factory);
    const auto r = detector.get_feature_data(picture_batch(three_pictures()), job(true, true, false));
    ASSERT_TRUE(r);
    const auto& info = r->images_info;
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[1].status, 1);
    EXPECT_TRUE(info[1].file_info.value_or(QString()).startsWith(QStringLiteral("main_body_detect: ")));
    // Picture search was asked for too, yet a picture whose subject detection failed gets no
    // vector at all, not even one of the whole picture.
    EXPECT_FALSE(r->image_features.contains(info[1].file_id));
    EXPECT_EQ(info[0].status + info[2].status, 0);
    EXPECT_TRUE(r->image_features.contains(info[0].file_id) && r->image_features.contains(info[2].file_id));
}

// A face pass whose detector has no model finds no face anywhere and would
// store every whole picture as a face: each picture's face analysis fails
// instead, in the words every other reason is in and naming the model file
// to fetch, and keeps what the other passes made. A
// detector file that is there but unusable (a folder, a damaged file) fails
// each picture's detection with its own error. Once the model is in place, the next batch has faces.
TEST_F(BatchAnalysis, WithoutItsDetectorModelTheFacePassFailsEveryPicture)
{
    const QString detector_file = Settings::instance().FACE_DET_MODEL();
    // Each row says what stands at the detector's path and how the reason must begin.
    // place_detector is called inside the loop, after the path has been cleared, not when the
    // table is built.
    struct Row {
        const char* name;
        bool image_search;
        std::function<void()> place_detector;  // what stands where the detector is loaded from
        bool missing;                          // no file where the detector is loaded from
        const char* reason;                    // how every record's file_info starts
    } rows[] = {
        {"no detector file, faces only", false, [] {}, true, "人脸检测模型不存在，请先下载模型："},
        {"no detector file, with picture search", true, [] {}, true, "人脸检测模型不存在，请先下载模型："},
        {"a folder of the detector's name", true, [&] { QDir().mkpath(work.file(detector_file)); }, false,
         "main_body_detect: "},
        {"an undecryptable detector file", true, [&] { work.write(detector_file, QByteArray("not a token")); },
         false, "main_body_detect: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Models m;
        m.faces = false;
        install(m);
        // Clears whatever install() or the previous row left. Both calls are needed: QFile::remove
        // deletes a file but not a folder, and removeRecursively does the reverse.
        QFile::remove(work.file(detector_file));
        QDir(work.file(detector_file)).removeRecursively();
        row.place_detector();
        const QStringList paths = three_pictures();
        // A new detector for each row, so no model loaded or refused in an earlier row plays a
        // part.
        ImageFeatureDetector detector(false);
        const Json record = job(row.image_search, false, true);
        const auto r = detector.get_feature_data(picture_batch(paths), record);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->images_info.size(), 3u);
        for (const ImageInfoRecord& info : r->images_info) {
            SCOPED_TRACE(info.file_name.toStdString());
            EXPECT_EQ(info.status, 1) << "a face pass that found nothing reported as done";
            const QString why = info.file_info.value_or(QString());
            // Main body detection is off in this job, so the prefix main_body_detect: also marks a
            // face detection that failed.
            EXPECT_TRUE(why.startsWith(QString::fromUtf8(row.reason))) << why.toStdString();
            // find() is used because a missing entry is the expected outcome for jobs that ask for
            // faces only.
            const auto vectors = r->image_features.find(info.file_id);
            // A failed face pass must not cost the picture its own vector. Without picture search
            // there is nothing else to store, so the id must be missing altogether.
            if (row.image_search) {
                ASSERT_NE(vectors, r->image_features.end()) << "the picture's own vector was lost";
                EXPECT_EQ(sub_keys(vectors->second), std::vector<QString>{QStringLiteral("0")});
            } else {
                EXPECT_EQ(vectors, r->image_features.end()) << "a whole picture stored as its face";
            }
        }
        if (row.missing) {
            // The file it needs, named whole.
            EXPECT_EQ(r->images_info[0].file_info.value_or(QString()),
                      QString::fromUtf8(row.reason) + QFileInfo(work.file(detector_file)).absoluteFilePath());
            EXPECT_EQ(log_count(QStringLiteral("FaceDetection ")), 0) << "a detector without a model was run";
            // The model placed while the job runs: the next batch has faces.
            QDir(work.file(detector_file)).removeRecursively();
            // The same detector object goes on to the next batch, so the absence of the file must
            // be looked up again and not remembered.
            work.write(detector_file, read_fixture(QStringLiteral("face_planted.fernet")));
            const auto next = detector.get_feature_data(picture_batch(paths), record);
            ASSERT_TRUE(next);
            for (const ImageInfoRecord& info : next->images_info) {
                EXPECT_EQ(info.status, 0);
                // With picture search there are three vectors, the whole picture and two faces;
                // for faces alone there are two.
                EXPECT_EQ(next->image_features.at(info.file_id).size(), row.image_search ? 3u : 2u);
            }
        }
    }
}

TEST_F(BatchAnalysis, VideoFramesLoseNearCopiesAndAnUnreadableVideoGetsAFailureRecord)
{
    install();
    ImageFeatureDetector detector(false);
    // The video file itself cannot be opened again: the frames' own size serves.
    const QString video = work.file(QStringLiteral("pics/clip.mp4"));
    // Paths, frames and seconds are parallel lists with one entry per frame. The same video path
    // is repeated five times.
    BatchData frames;
    frames.file_type = QStringLiteral("video");
    frames.frame_seconds = QList<double>{0, 1, 2, 3, 4};
    // Seed 2 comes three times in a row, so the third and fourth frames are exact copies of the
    // second.
    for (unsigned seed : {1u, 2u, 2u, 2u, 3u}) {
        frames.img_paths.append(video);
        frames.batch.append(noise_picture(320, 240, seed));
    }
    const auto r = detector.get_feature_data(frames, job(true, false, true, true));
    ASSERT_TRUE(r);
    const auto& info = r->images_info;
    ASSERT_EQ(info.size(), 5u);
    // The first of a run of copies is kept and the later ones are marked: seeds 1, 2, 2, 2, 3 give
    // 0, 0, 1, 1, 0. Marked frames keep their records, which is why five are expected above.
    const std::vector<int> expected_del{0, 0, 1, 1, 0};
    for (int i = 0; i < 5; ++i) {
        const ImageInfoRecord& rec = info[size_t(i)];
        EXPECT_EQ(rec.del_key, expected_del[size_t(i)]) << i;
        // The fallback is -1 because 0 is a real time, that of the first frame.
        EXPECT_EQ(rec.frame_second.value_or(-1), double(i));
        EXPECT_EQ(rec.width.value_or(0), 320);
        EXPECT_EQ(rec.height.value_or(0), 240);
        // Video frames carry no copy of their picture, unlike the records of still pictures.
        EXPECT_TRUE(rec.img_copy.isNull());
        EXPECT_EQ(rec.file_type, QStringLiteral("video"));
        // A palette is made only for frames that are kept, even though the job asks for colours on
        // the whole batch.
        EXPECT_EQ(rec.palette.has_value(), expected_del[size_t(i)] == 0) << i;
        // A dropped frame keeps its face vectors, under their own numbers.
        const std::vector<QString> keys = expected_del[size_t(i)]
                                              ? std::vector<QString>{QStringLiteral("0"), QStringLiteral("1")}
                                              : std::vector<QString>{QStringLiteral("0"), QStringLiteral("face_0"),
                                                                     QStringLiteral("face_1")};
        // The key "0" means different things here: in a kept frame it is the whole picture, in a
        // dropped one the first face, because no whole-picture vector is stored beside it.
        EXPECT_EQ(sub_keys(r->image_features.at(rec.file_id)), keys) << i;
    }

    BatchData failed;
    failed.file_type = QStringLiteral("video");
    // No frame was read, so the batch has no pictures and no seconds and holds only the error.
    // That must still give one record, so the failure is visible.
    failed.frame_seconds = QList<double>{};
    failed.set_error(video, QStringLiteral("Error: Could not open video."));
    const auto f = detector.get_feature_data(failed, job(true, false, false));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->images_info.size(), 1u);
    EXPECT_EQ(f->images_info[0].status, 1);
    EXPECT_EQ(f->images_info[0].file_type, QStringLiteral("video"));
    EXPECT_EQ(f->images_info[0].file_info.value_or(QString()), QStringLiteral("Error: Could not open video."));
    EXPECT_TRUE(f->image_features.empty());
}

TEST_F(BatchAnalysis, APictureWithoutUsablePixelsGetsAnEmptyPalette)
{
    install();
    ImageFeatureDetector detector(false);
    // One flat, nearly white colour fills the picture, which leaves the palette nothing to count.
    const BatchData batch =
        picture_batch({write_picture(QStringLiteral("pics/white.png"), plain_picture(64, 48, QColor(252, 253, 255)))});
    const auto r = detector.get_feature_data(batch, job(false, false, false, true));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->images_info.size(), 1u);
    const ImageInfoRecord& rec = r->images_info[0];
    // An empty palette that is present says the colours were analysed and none was usable. An
    // absent one means that no palette was made, as in jobs without the colour flag.
    ASSERT_TRUE(rec.palette);
    EXPECT_TRUE(rec.palette->empty());
    EXPECT_FALSE(rec.color_lab_matrix);
    // Finding no usable colour is a valid outcome, not a failure of the picture.
    EXPECT_EQ(rec.status, 0);
}
