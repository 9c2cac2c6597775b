// Text recognition of the analysis object: the engine's options, a failed
// engine, and (with the real models) text read from rendered pictures.
#include "pipeline_test_support.h"

using namespace pipeline_test;

TEST_F(PipelineTest, EngineOptionsFollowTheModelFilesOfTheWorkingFolder)
{
    struct Case {
        const char* name;
        bool det, rec, gpu;
    };
    for (const Case& c : std::vector<Case>{{"both files, CPU", true, true, false},
                                           {"recognition only, GPU", false, true, true},
                                           {"neither", false, false, false}}) {
        QFile::remove(work.file(QStringLiteral("model/det.onnx")));
        QFile::remove(work.file(QStringLiteral("model/rec.onnx")));
        if (c.det)
            work.write(QStringLiteral("model/det.onnx"), "x");
        if (c.rec)
            work.write(QStringLiteral("model/rec.onnx"), "x");
        const OcrEngineChoice o = ImageFeatureDetector::ocr_engine_choice(c.gpu);
        EXPECT_EQ(o.det_use_dml, c.gpu) << c.name;
        EXPECT_EQ(o.rec_use_dml, c.gpu) << c.name;
        EXPECT_EQ(o.cls_use_dml, c.gpu) << c.name;
        EXPECT_EQ(o.det_model_path, c.det ? std::optional<std::string>("./model/det.onnx") : std::nullopt) << c.name;
        EXPECT_EQ(o.rec_model_path, c.rec ? std::optional<std::string>("./model/rec.onnx") : std::nullopt) << c.name;
    }
}

TEST_F(PipelineTest, AFailedRecognitionIsANullResultWithItsReasonAndTheBatchGoesOn)
{
    install();
    work.write(QStringLiteral("model/det.onnx"), "not a model");
    ImageFeatureDetector detector(false);
    QString error;
    EXPECT_TRUE(detector.get_ocr(plain_picture(64, 32, Qt::black), &error).is_null());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(detector.has_ocr_engine());
    EXPECT_FALSE(detector.ocr_engine_options());

    Json job = job_record(false, false, false, false, true);
    job["folder_path"] = work.file(QStringLiteral("pics")).toStdString();
    const BatchData batch = picture_batch({write_picture(QStringLiteral("pics/a.png"), noise_picture(64, 48, 1)),
                                           write_picture(QStringLiteral("pics/b.png"), noise_picture(64, 48, 2))});
    const auto r = detector.get_feature_data(batch, job);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->images_info.size(), 2u);
    for (const ImageInfoRecord& rec : r->images_info) {
        EXPECT_TRUE(rec.ocr_results.is_null());
        EXPECT_FALSE(rec.ocr_error_messages.value_or(QString()).isEmpty());
        EXPECT_EQ(rec.status, 0);
        // The thumbnail record and the database read the record as they expect.
        const Json j = image_info_record_json(rec);
        EXPECT_TRUE(j.at("ocr_results").is_null());
        EXPECT_TRUE(j.at("ocr_error_messages").is_string());
    }
    EXPECT_FALSE(detector.has_ocr_engine());
}
