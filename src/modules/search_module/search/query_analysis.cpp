/*
 * Prepares a query picture for the search in two independent steps: cutting out the parts to
 * search, and turning one picture into a vector. Both steps take a face branch or a general branch
 * by is_face. Each branch builds its model on its first call, from a path in Settings, and reuses
 * it afterwards, so a later change of that path does not reach a model already built. In the
 * general branch a detector box must pass a class filter, a score filter and a rectangle check to
 * become a crop.
 */
#include "modules/search_module/search/query_analysis.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/coord_string.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_detector.h"
#include "modules/model_inference/yolox_onnx.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace mi = oriventa::model_inference;

namespace {

const std::vector<std::pair<std::string, int>>& category_table()
{
    // Names may share a class: 手机壳, 灯具 and 其他 are all 12, so choosing one of them lets through the
    // boxes of all three.
    static const std::vector<std::pair<std::string, int>> table = {
        {"珠宝", 5}, {"服装", 0},  {"鞋子", 4},   {"箱包", 3},   {"家具", 8},  {"玩具", 10},
        {"上衣", 0}, {"裤子", 2},  {"裙装", 1},   {"内衣", 9},   {"化妆品", 6}, {"瓶饮", 7},
        {"数码", 11}, {"配饰", 5}, {"手机壳", 12}, {"灯具", 12}, {"其他", 12}};
    return table;
}

// Turns the two ways a result can be unusable into exceptions. The failure flag is tested first,
// so a failed model reports its own error text and not a wrong vector count.
std::vector<float> checked_vector(const mi::EmbeddingResult& result)
{
    if (result.failed)
        throw std::runtime_error(result.error.toStdString());
    if (result.vectors.size() != 1)
        throw std::runtime_error("the embedding model gave " + std::to_string(result.vectors.size()) + " vectors");
    return result.vectors.front();
}

} // namespace

std::vector<int> get_label_ids(const Json& recognition_param)
{
    std::vector<int> ids;
    if (!recognition_param.is_object() || !recognition_param.contains("mainBody_select"))
        return ids;
    const Json& select = recognition_param["mainBody_select"];
    if (!select.is_object())
        return ids;
    for (const auto& [name, flag] : select.items()) {
        // A category counts as chosen when its flag is a non-zero number or true; a string, null
        // or other type is passed over without an error.
        if (!(flag.is_number() && flag.get<double>() != 0) && !(flag.is_boolean() && flag.get<bool>()))
            continue;
        if (name == "服装") {
            ids.insert(ids.end(), {0, 1, 2, 9});
            continue;
        }
        for (const auto& [category, cls] : category_table())
            if (category == name)
                ids.push_back(cls);
    }
    // An id may occur twice: 服装 and 裤子 both chosen give 0, 1, 2, 9 and another 2. main_body_detect
    // only asks whether an id is present, so that changes nothing there.
    return ids;
}

QueryAnalyzer::QueryAnalyzer(bool need_GPU) : need_GPU_(need_GPU) {}

// Defined here because the header only forward-declares the model classes, and unique_ptr needs
// the complete types to delete them.
QueryAnalyzer::~QueryAnalyzer() = default;

std::vector<cv::Mat> QueryAnalyzer::main_body_detect(const cv::Mat& img, const Json& recognition_param, bool is_face)
{
    std::vector<cv::Mat> crops;
    if (is_face) {
        if (!face_det_) {
            face_det_ = std::make_unique<mi::FaceDetection>(need_GPU_, Settings::instance().FACE_DET_MODEL().toStdString());
        }
        const mi::BoxListResult found = face_det_->predict(img);
        for (const auto& box : found.boxes) {
            if (box.size() < 4)
                continue;
            // A region taken with img(*rect) shares the pixels of img; clone() gives the crop its
            // own, so it stays valid when the caller changes or reuses the picture.
            if (const auto rect = mi::subject_crop_rect(box[0], box[1], box[2], box[3], img.cols, img.rows))
                crops.push_back(img(*rect).clone());
        }
        return crops;
    }
    if (!dt_)
        dt_ = std::make_unique<mi::YOLOXONNX>(need_GPU_, Settings::instance().DT_MODEL().toStdString());
    const std::vector<int> label_ids = get_label_ids(recognition_param);
    const mi::SubjectResult detected = dt_->forward(img);
    for (const mi::CoordRecord& r : mi::parse_coord_string(detected.coord)) {
        // With no category chosen label_ids is empty, so every box is dropped here and the result
        // is empty.
        if (std::find(label_ids.begin(), label_ids.end(), int(r.label)) == label_ids.end())
            continue;
        // The detector's "nothing found" record covers the whole picture with score 0.
        if (r.score <= 0)
            continue;
        if (const auto rect = mi::subject_crop_rect(r.x1, r.y1, r.x2, r.y2, img.cols, img.rows))
            crops.push_back(img(*rect).clone());
    }
    return crops;
}

std::vector<std::vector<float>> QueryAnalyzer::feature_predict(const cv::Mat& img, bool is_face)
{
    if (is_face) {
        if (!face_rec_)
            face_rec_ = std::make_unique<mi::FaceFeatureExtract>(need_GPU_, Settings::instance().FACE_REC_MODEL2(), true, 112);
        return {checked_vector(face_rec_->predict(img))};
    }
    if (!feature_)
        feature_ = std::make_unique<mi::FeatureExtract>(need_GPU_, Settings::instance().Feature_Model());
    return {checked_vector(feature_->predict(img))};
}
