/*
 * Runs the analysis of one loader batch and owns the embedding models it needs. get_feature_data
 * reads the flags, runs the whole-picture or subject pass and then the face pass, and hands both
 * results to assemble_feature_data. The passes come back to feature_predict, which picks the face
 * or the picture model and creates it on first use. picture_read_side must agree with these
 * passes, as it decides how far a picture may be reduced before they see it.
 */
#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_detector.h"
#include "modules/model_inference/picture_rgb.h"
#include "modules/model_inference/yolox_onnx.h"
#include "modules/search_module/pipeline/ocr_engine_holder.h"
#include "modules/search_module/pipeline/pipeline_util.h"

using namespace oriventa::model_inference;
using pipeline_detail::required;
using pipeline_detail::truthy;

cv::Mat picture_mat(const QImage& image)
{
    if (image.isNull())
        throw std::invalid_argument("the picture is empty");
    // The view does not keep the QImage alive, so the caller must. The pixels are shared despite
    // the const_cast, so writing to the view would change the picture.
    if (image.format() == QImage::Format_RGB888)
        return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                       size_t(image.bytesPerLine()));
    return rgb_from_qimage(image);
}

ImageFeatureDetector::ImageFeatureDetector(bool need_GPU, std::shared_ptr<SessionFactory> factory)
    : QObject(nullptr), need_GPU(need_GPU), factory_(std::move(factory))
{
    const oriventa::ScopedTiming timing("ImageFeatureDetector");
    Logger log;
    logger = &log.get_logger();
    emb_size = Settings::instance().EMB_SIZE();
    zhubao_detect = Settings::ZHUBAO_DETECT;
}

// Defined here, where the model classes are complete; the header only declares them, and the
// unique_ptr fields need the full types to delete them.
ImageFeatureDetector::~ImageFeatureDetector() = default;

EmbeddingResult ImageFeatureDetector::feature_predict(const std::vector<cv::Mat>& batch_images, bool is_face)
{
    const Settings& settings = Settings::instance();
    if (is_face) {
        if (!face_rec)
            face_rec = std::make_unique<FaceFeatureExtract>(need_GPU, settings.FACE_REC_MODEL2(), true, 112,
                                                            ModelOptions{std::nullopt, factory_});
        return face_rec->predict(batch_images);
    }
    if (!fe)
        fe = std::make_unique<FeatureExtract>(need_GPU, settings.Feature_Model(), false, kPictureInputSide,
                                              ModelOptions{std::nullopt, factory_});
    return fe->predict(batch_images);
}

int ImageFeatureDetector::picture_read_side(const Json& recognition_param)
{
    // An absent flag counts as off.
    const auto flag = [&](const char* key) { return recognition_param.contains(key) && truthy(recognition_param[key]); };
    // is_mainBody counts only together with is_imageSearch, because get_feature_data looks for
    // subjects only in that case. With is_mainBody alone the answer is 224, not 0.
    if (flag("is_ocr") || flag("is_face") || flag("is_color") || (flag("is_imageSearch") && flag("is_mainBody")))
        return 0;
    return kPictureInputSide;
}

EmbeddingResult ImageFeatureDetector::feature_predict(const cv::Mat& image, bool is_face)
{
    return feature_predict(std::vector<cv::Mat>{image}, is_face);
}

std::optional<ImageInfoFeatures> ImageFeatureDetector::get_feature_data(const BatchData& batch_data,
                                                                        const Json& recognition_param)
{
    const oriventa::ScopedTiming timing("get_feature_data");
    try {
        logger->debug("get_feature_data start...");
        const bool is_mainBody = truthy(required(recognition_param, "is_mainBody"));
        const bool is_face = truthy(required(recognition_param, "is_face"));
        const bool is_imageSearch = truthy(required(recognition_param, "is_imageSearch"));

        // A pass that is switched off leaves its result empty, and assembly runs either way.
        FeatureTriple features;
        FeatureTriple features_face;
        if (is_imageSearch) {
            if (is_mainBody)
                features = process_images_with_body_detection(batch_data, recognition_param, false);
            else
                features = process_images_without_body_detection(batch_data, false);
        }
        // Independent of is_imageSearch: faces can be analysed with the picture search off.
        if (is_face)
            features_face = process_images_with_body_detection(batch_data, recognition_param, true);
        return assemble_feature_data(features, features_face, batch_data, recognition_param);
    } catch (const std::exception& e) {
        // An exception from any pass ends the whole batch: it is logged and no partial result is
        // returned.
        logger->error(QStringLiteral("get_feature_data: ") + pipeline_detail::error_text(e));
    } catch (...) {
        logger->error("get_feature_data: unknown error");
    }
    return std::nullopt;
}
