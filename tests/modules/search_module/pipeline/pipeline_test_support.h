/*
 * Builds the surroundings in which the pipeline's analysis object runs under test: a working
 * folder with model files, environment variables for the keys and the weight offset, and generated
 * pictures and job records. A test based on PipelineTest first calls install() to copy the chosen
 * fixtures into the folder and then creates an ImageFeatureDetector, which loads its models from
 * there when they are first needed. SteeredRuns can be given to that detector to count, record or
 * refuse single model runs while the others go to real sessions. The free functions are inline
 * because several test sources include this header.
 */
#pragma once
// A working folder with the stand-in models installed under the names the
// analysis object loads, pictures made here, and small helpers.

#include "env_var.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/media/batch_data.h"
#include "modules/model_inference/session_factory.h"
#include "modules/search_module/pipeline/image_feature_detector.h"
#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace pipeline_test {

inline QString fixture(const QString& name)
{
    return QDir(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR)).filePath(name);
}

inline QByteArray read_fixture(const QString& name)
{
    QFile f(fixture(name));
    // Throwing here names the missing fixture at once. An empty array would only surface later as
    // a model that fails to load.
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read fixture " + name.toStdString());
    return f.readAll();
}

// Real sessions; the runs whose number (from 1) is in `fail` or whose first
// input dimension after the batch equals `fail_width` are refused.
class SteeredRuns : public oriventa::model_inference::SessionFactory {
public:
    std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                const std::vector<const char*>& output_names) override
    {
        // The counter is atomic, so two runs can never get the same number. It is raised before
        // any check, which means refused runs use up a number too.
        const int n = ++runs;
        const auto shape = input.GetTensorTypeAndShapeInfo().GetShape();
        // A last dimension of 224 marks the picture model's input. The size is recorded before the
        // refusal below, so a refused run is listed as well.
        if (shape.size() == 4 && shape[3] == 224)
            picture_batches.push_back(int(shape[0]));
        // A fail_width of 0 switches the width rule off. Otherwise it is compared with the last of
        // four dimensions, and a match refuses every such run, including a retry.
        if (fail.contains(n) || (fail_width && shape.size() == 4 && shape[3] == fail_width))
            throw std::runtime_error("forced run failure");
        return SessionFactory::run(session, input_name, input, output_names);
    }

    std::atomic<int> runs{0};
    std::set<int> fail;
    std::int64_t fail_width = 0;
    std::vector<int> picture_batches;  // batch sizes of the picture model's runs
};

// Which model files a test installs.
struct Models {
    bool picture = true;
    bool face_embedding = true;
    bool subjects = true;
    bool empty_subjects = false;  // the detector that finds nothing
    bool faces = true;
    bool jewellery = false;
};

class PipelineTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        // The flag is static and outlives a single test. Resetting it before and after keeps a
        // test that turns jewellery mode on from changing the next one.
        Settings::ZHUBAO_DETECT = false;
    }
    void TearDown() override { Settings::ZHUBAO_DETECT = false; }

    // Call it before the detector needs its first model. A flag set to false writes nothing, which
    // is how tests produce a missing model.
    void install(const Models& m = {})
    {
        if (m.picture)
            work.write(QStringLiteral("model/img_model.onnx"), read_fixture(QStringLiteral("img_model.onnx")));
        if (m.face_embedding)
            work.write(QStringLiteral("model/FaceRec.onnx"), read_fixture(QStringLiteral("FaceRec.onnx")));
        if (m.subjects)
            work.write(QStringLiteral("model/img2_model.onnx"), read_fixture(QStringLiteral("yolox_planted.fernet")));
        // Goes to the same file as the subjects fixture above. If both flags are set, this later
        // write wins.
        if (m.empty_subjects)
            work.write(QStringLiteral("model/img2_model.onnx"), read_fixture(QStringLiteral("yolox_empty.fernet")));
        // The path comes from the settings and not from a literal, so the file lands where the
        // settings point.
        if (m.faces)
            work.write(Settings::instance().FACE_DET_MODEL(), read_fixture(QStringLiteral("face_planted.fernet")));
        if (m.jewellery)
            work.write(Settings::instance().ZHUBAO_MODEL(), read_fixture(QStringLiteral("yolov8_planted.onnx")));
    }

    // A picture file of noise (seeded) or one colour; returns its path.
    QString write_picture(const QString& name, const QImage& picture)
    {
        const QString path = work.file(name);
        // QImage::save does not create folders, so the parent is made first. The suffix of the
        // name decides the picture format.
        QDir().mkpath(QFileInfo(path).path());
        if (!picture.save(path))
            throw std::runtime_error("cannot write " + path.toStdString());
        return path;
    }

    EnvVar model_key{"ORIVENTA_MODEL_DET", read_fixture(QStringLiteral("detector_fixture.key"))};
    EnvVar face_key{"ORIVENTA_FACE_DET_KEY", read_fixture(QStringLiteral("detector_fixture.key"))};
    // 17 significant digits are enough to bring a double back unchanged from its text.
    EnvVar offset{"ORIVENTA_weight_offset", QByteArray::number(double(ORIVENTA_FIXTURE_WEIGHT_OFFSET), 'g', 17)};
};

inline QImage noise_picture(int w, int h, unsigned seed)
{
    QImage img(w, h, QImage::Format_RGB888);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        // Rows of a QImage are padded to a multiple of four bytes, so each row is fetched by
        // itself. A width of 5 has 15 pixel bytes in a row of 16, and the loop writes just the 15.
        uchar* row = img.scanLine(y);
        for (int x = 0; x < w * 3; ++x)
            row[x] = uchar(rng() & 0xff);
    }
    return img;
}

inline QImage plain_picture(int w, int h, QColor colour)
{
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(colour);
    return img;
}

// The job record of a folder, with the flags given.
inline Json job_record(bool image_search, bool main_body, bool face, bool color = false, bool ocr = false)
{
    Json r = Json::object();
    r["folder_path"] = "/lib/pics";
    r["folder_id"] = 7;
    r["thumbnail_folder"] = "/thumbs/7";
    r["scan_or_in"] = "in";
    // This flag is stored as the number 1 or 0, while the next four are JSON booleans.
    r["is_imageSearch"] = image_search ? 1 : 0;
    r["is_mainBody"] = main_body;
    r["is_face"] = face;
    r["is_color"] = color;
    r["is_ocr"] = ocr;
    Json select = Json::object();
    select["箱包"] = 1;
    select["玩具"] = 0;
    r["mainBody_select"] = select;
    return r;
}

// A loader batch of the given picture files (decoded as the loader does).
inline BatchData picture_batch(const QStringList& paths)
{
    BatchData b;
    for (const QString& p : paths) {
        b.img_paths.append(p);
        // A file that cannot be read still adds a null picture, so the paths and the pictures keep
        // the same length and matching positions.
        b.batch.append(QImage(p).convertToFormat(QImage::Format_RGB888));
    }
    return b;
}

inline std::vector<QString> sub_keys(const SubKeyVectors& v)
{
    std::vector<QString> keys;
    for (const auto& [key, vec] : v)
        keys.push_back(key);
    return keys;
}

}  // namespace pipeline_test
