// Text recognition of the analysis object: the engine's options, a failed
// engine, and (with the real models) text read from rendered pictures.
#include "pipeline_test_support.h"

#include "modules/libs/model_files/model_files.h"

#include <QDir>
#include <QFileInfo>

using namespace pipeline_test;

// "det.onnx" and "rec.onnx" of the model folder replace the shipped models
// only where the add-folder wizard counts them as present (model_files.h):
// an empty file or a folder of that name is not used, and the shipped model
// stands in, so the wizard and the scan always agree.
TEST_F(PipelineTest, EngineOptionsFollowTheModelFilesOfTheWorkingFolder)
{
    // The four states that a model name can have in the working folder. Only Model should lead to
    // the folder's own file.
    enum Kind { None, Model, Empty, Folder };
    struct Case {
        const char* name;
        Kind det, rec;
        bool gpu;
    };
    // The GPU flag is varied along with the files to show that the choice of path does not depend
    // on it.
    for (const Case& c : std::vector<Case>{{"both files, CPU", Model, Model, false},
                                           {"recognition only, GPU", None, Model, true},
                                           {"neither", None, None, false},
                                           {"an empty detection file", Empty, Model, false},
                                           {"a folder named rec.onnx", Model, Folder, false}}) {
        SCOPED_TRACE(c.name);
        const auto place = [&](const QString& name, Kind kind) {
            const QString path = work.file(QStringLiteral("model/") + name);
            // All cases share one folder. The file call clears a file and the directory call a
            // folder, so whatever the previous case left is gone. Without this, the rec.onnx file
            // of the fourth case would block the folder of the fifth.
            QFile::remove(path);
            QDir(path).removeRecursively();
            // One byte is enough, because the options are chosen by presence and nothing is loaded
            // in this test.
            if (kind == Model)
                work.write(QStringLiteral("model/") + name, "x");
            else if (kind == Empty)
                work.write(QStringLiteral("model/") + name, QByteArray());
            else if (kind == Folder)
                QDir().mkpath(path);
        };
        place(QStringLiteral("det.onnx"), c.det);
        place(QStringLiteral("rec.onnx"), c.rec);
        const OcrEngineChoice o = ImageFeatureDetector::ocr_engine_choice(c.gpu);
        // One flag steers detection, recognition and classification alike.
        EXPECT_EQ(o.det_use_dml, c.gpu);
        EXPECT_EQ(o.rec_use_dml, c.gpu);
        EXPECT_EQ(o.cls_use_dml, c.gpu);
        // The expected path is relative to the working folder, and no value means that the
        // engine's default model is used.
        const auto own = [](const char* name) { return std::optional<std::string>(std::string("./model/") + name); };
        EXPECT_EQ(o.det_model_path, c.det == Model ? own("det.onnx") : std::nullopt);
        EXPECT_EQ(o.rec_model_path, c.rec == Model ? own("rec.onnx") : std::nullopt);
        // What the engine loads is what the wizard's presence check found.
        for (const auto& [name, chosen] : {std::pair{"det.onnx", o.det_model_path}, std::pair{"rec.onnx", o.rec_model_path}}) {
            // locate() gives an absolute path and the option a relative one, so the option is made
            // absolute and cleaned first, which turns "./model/det.onnx" into the plain path of
            // the same file.
            const QString located = model_files::locate(QString::fromLatin1(name));
            if (chosen)
                EXPECT_EQ(located, QDir::cleanPath(QFileInfo(QString::fromStdString(*chosen)).absoluteFilePath())) << name;
            else
                EXPECT_TRUE(located.startsWith(model_files::ocr_default_dir() + QLatin1Char('/'))) << name;
        }
    }
}

TEST_F(PipelineTest, AFailedRecognitionIsANullResultWithItsReasonAndTheBatchGoesOn)
{
    install();
    // The file is not empty, so it passes the presence check and is chosen over the shipped model.
    // The failure then comes from loading it.
    work.write(QStringLiteral("model/det.onnx"), "not a model");
    ImageFeatureDetector detector(false);
    QString error;
    EXPECT_TRUE(detector.get_ocr(plain_picture(64, 32, Qt::black), &error).is_null());
    EXPECT_FALSE(error.isEmpty());
    // Nothing of the failed engine is kept, neither the engine nor its options.
    EXPECT_FALSE(detector.has_ocr_engine());
    EXPECT_FALSE(detector.ocr_engine_options());

    Json job = job_record(false, false, false, false, true);
    // The pictures are written below the working folder, so the record's default folder path has
    // to be replaced to match them.
    job["folder_path"] = work.file(QStringLiteral("pics")).toStdString();
    const BatchData batch = picture_batch({write_picture(QStringLiteral("pics/a.png"), noise_picture(64, 48, 1)),
                                           write_picture(QStringLiteral("pics/b.png"), noise_picture(64, 48, 2))});
    const auto r = detector.get_feature_data(batch, job);
    // A batch that failed as a whole would have no value. Here just the recognition is missing, so
    // the records still arrive.
    ASSERT_TRUE(r);
    ASSERT_EQ(r->images_info.size(), 2u);
    for (const ImageInfoRecord& rec : r->images_info) {
        EXPECT_TRUE(rec.ocr_results.is_null());
        EXPECT_FALSE(rec.ocr_error_messages.value_or(QString()).isEmpty());
        // Status 0 marks the record as usable although its text is missing. The reason is carried
        // in ocr_error_messages.
        EXPECT_EQ(rec.status, 0);
        // The thumbnail record and the database read the record as they expect.
        const Json j = image_info_record_json(rec);
        EXPECT_TRUE(j.at("ocr_results").is_null());
        EXPECT_TRUE(j.at("ocr_error_messages").is_string());
    }
    EXPECT_FALSE(detector.has_ocr_engine());
}

namespace {

// Lines are 90 pixels apart and the height grows with them. Two lines give a 280 pixel high
// picture with baselines at 100 and 190, so the last line keeps room below it.
QImage text_picture(const QStringList& lines)
{
    QImage img(720, 100 + 90 * int(lines.size()), QImage::Format_RGB888);
    img.fill(Qt::white);
    QPainter p(&img);
    // This font family covers Latin and Chinese, so both test lines can be drawn with real glyphs.
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(48);
    p.setFont(font);
    p.setPen(Qt::black);
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(QPointF(40, 100 + 90 * i), lines[i]);
    return img;
}

QString ocr_model(const char* name)
{
    return QDir(QString::fromLocal8Bit(qgetenv("ORIVENTA_OCR_MODELS_DIR"))).filePath(QString::fromLatin1(name));
}

}  // namespace

TEST_F(PipelineTest, RecognisedLinesReachTheRecordsAndTheEngineIsMadeOnce)
{
    install();
    // The recognition model of the working folder replaces the default; the
    // detection model stays the engine's own.
    QFile::copy(ocr_model("ch_PP-OCRv4_rec_infer.onnx"), work.file(QStringLiteral("model/rec.onnx")));
    ImageFeatureDetector detector(false);
    Json job = job_record(false, false, false, false, true);
    job["folder_path"] = work.file(QStringLiteral("pics")).toStdString();
    const BatchData batch = picture_batch(
        {write_picture(QStringLiteral("pics/text.png"), text_picture({QStringLiteral("Hello World 2026"),
                                                                       QStringLiteral("图片搜索")})),
         write_picture(QStringLiteral("pics/blank.png"), plain_picture(320, 200, QColor(200, 220, 240)))});
    const auto r = detector.get_feature_data(batch, job);
    ASSERT_TRUE(r);
    ASSERT_TRUE(detector.has_ocr_engine());
    ASSERT_TRUE(detector.ocr_engine_options());
    // No value for detection and a path for recognition shows that each model is chosen by itself.
    EXPECT_FALSE(detector.ocr_engine_options()->det_model_path);
    EXPECT_EQ(detector.ocr_engine_options()->rec_model_path, std::optional<std::string>("./model/rec.onnx"));
    EXPECT_FALSE(detector.ocr_engine_options()->det_use_dml);

    const Json& lines = r->images_info[0].ocr_results;
    ASSERT_TRUE(lines.is_array()) << lines.dump();
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    // Element 1 of a line is its text. The lines are expected from top to bottom, as they were
    // drawn.
    EXPECT_EQ(lines[0][1], "Hello World 2026");
    EXPECT_EQ(lines[1][1], "图片搜索");
    for (const Json& line : lines) {
        ASSERT_EQ(line[0].size(), 4u);
        for (const Json& point : line[0]) {
            // The x of each corner has to stay within the 720 pixel width of the drawn picture.
            EXPECT_GE(point[0].get<double>(), 0.0);
            EXPECT_LE(point[0].get<double>(), 720.0);
        }
        EXPECT_GT(line[2].get<double>(), 0.5);
        EXPECT_LE(line[2].get<double>(), 1.0);
    }
    EXPECT_FALSE(r->images_info[0].ocr_error_messages);
    // A picture without text also gives null, but with no error message. That missing message is
    // what tells it from a failed recognition.
    EXPECT_TRUE(r->images_info[1].ocr_results.is_null());
    EXPECT_FALSE(r->images_info[1].ocr_error_messages);

    // The batch form reads the same, one worker at a time.
    const auto* engine = detector.ocr_engine.get();
    // The result is keyed by position in the batch, and the blank picture keeps its entry with a
    // null value, so the size stays 2.
    const std::map<int, Json> threaded = detector.get_ocr_threaded(batch.batch);
    EXPECT_EQ(detector.ocr_engine.get(), engine);
    ASSERT_EQ(threaded.size(), 2u);
    EXPECT_EQ(threaded.at(0), lines);
    EXPECT_TRUE(threaded.at(1).is_null());
    ASSERT_TRUE(detector.thread_semaphore.try_acquire());
    // The permit taken for the check is handed back, which leaves the detector as the threaded
    // call left it.
    detector.thread_semaphore.release();
}
