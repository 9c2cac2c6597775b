#pragma once
// Detection and embedding of query pictures inside the search process: the
// crops of the chosen subject category or of the faces, and one vector per
// picture or crop. Models are created on first use and kept.

#include "modules/settings/setting_manager.h" // Json

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace oriventa::model_inference {
class YOLOXONNX;
class FaceDetection;
class FeatureExtract;
class FaceFeatureExtract;
} // namespace oriventa::model_inference

// Detector class ids of the chosen categories of `recognition_param`
// (mainBody_select: category name -> 1 or 0); "服装" stands for 0, 1, 2, 9.
std::vector<int> get_label_ids(const Json& recognition_param);

class QueryAnalyzer {
public:
    explicit QueryAnalyzer(bool need_GPU);
    ~QueryAnalyzer();
    QueryAnalyzer(const QueryAnalyzer&) = delete;
    QueryAnalyzer& operator=(const QueryAnalyzer&) = delete;

    // The crops to search in place of `img` (8-bit RGB): the faces when
    // `is_face`, else the boxes of the chosen subject classes, in detector
    // order. Empty when nothing was found. Throws on a model failure.
    std::vector<cv::Mat> main_body_detect(const cv::Mat& img, const Json& recognition_param, bool is_face);

    // One raw vector for `img`: the face model when `is_face`, else the
    // picture model. Throws on a model failure.
    std::vector<std::vector<float>> feature_predict(const cv::Mat& img, bool is_face);

private:
    bool need_GPU_;
    std::unique_ptr<oriventa::model_inference::YOLOXONNX> dt_;
    std::unique_ptr<oriventa::model_inference::FaceDetection> face_det_;
    std::unique_ptr<oriventa::model_inference::FeatureExtract> feature_;
    std::unique_ptr<oriventa::model_inference::FaceFeatureExtract> face_rec_;
};
