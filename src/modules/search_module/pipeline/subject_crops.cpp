// Which pictures stand for one picture: subject crops by the chosen
// categories, face crops, or the jewellery detector's crops.

#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/model_inference/coord_string.h"
#include "modules/model_inference/feature_predict.h"
#include "modules/model_inference/model_detector.h"
#include "modules/model_inference/yolo_nms.h"
#include "modules/model_inference/yolox_onnx.h"
#include "modules/search_module/pipeline/pipeline_util.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>

using namespace oriventa::model_inference;

namespace {

// Category name -> detector class. "服装" stands for 0, 1, 2 and 9.
const std::vector<std::pair<QString, int>>& mainBody_key2value()
{
    // Built on the first call and kept, so callers may hold the reference. Several names share a
    // class: 珠宝 and 配饰 both give 5, while 手机壳, 灯具 and 其他 all give 12. The 其他 row must stay,
    // because get_label_ids falls back to it without a further check.
    static const std::vector<std::pair<QString, int>> table = {
        {QStringLiteral("珠宝"), 5},   {QStringLiteral("服装"), 0},   {QStringLiteral("鞋子"), 4},
        {QStringLiteral("箱包"), 3},   {QStringLiteral("家具"), 8},   {QStringLiteral("玩具"), 10},
        {QStringLiteral("上衣"), 0},   {QStringLiteral("裤子"), 2},   {QStringLiteral("裙装"), 1},
        {QStringLiteral("内衣"), 9},   {QStringLiteral("化妆品"), 6}, {QStringLiteral("瓶饮"), 7},
        {QStringLiteral("数码"), 11},  {QStringLiteral("配饰"), 5},   {QStringLiteral("手机壳"), 12},
        {QStringLiteral("灯具"), 12},  {QStringLiteral("其他"), 12},
    };
    return table;
}

// Accepts true, 1 and 1.0. A string such as "1", a null or any other number counts as not chosen
// and raises no error.
bool flag_is_one(const Json& flag)
{
    if (flag.is_boolean())
        return flag.get<bool>();
    if (flag.is_number())
        return flag.get<double>() == 1.0;
    return false;
}

// Labels arrive as doubles, so the comparison is made in double: 5.0 matches class 5, 5.5 matches
// nothing.
bool contains(const std::vector<int>& ids, double value)
{
    return std::any_of(ids.begin(), ids.end(), [value](int id) { return double(id) == value; });
}

// One group "x1,x2,y1,y2,score,label" of a coordinate string. Throws
// std::invalid_argument when it does not hold six numbers.
std::array<double, 6> read_group(const QString& group)
{
    const QStringList parts = group.split(QLatin1Char(','));
    // split keeps empty parts, so "1,2,3,4,0.9," passes this test with six parts and is refused
    // below, where the empty last part does not convert.
    if (parts.size() != 6)
        throw std::invalid_argument("a box needs six values, got " + std::to_string(parts.size()) + ": "
                                    + group.toStdString());
    std::array<double, 6> values{};
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        values[size_t(i)] = parts[i].trimmed().toDouble(&ok);
        if (!ok)
            throw std::invalid_argument("could not convert string to float: '" + parts[i].toStdString() + "'");
    }
    return values;
}

// The region (x1, y1)-(x2, y2) clamped to the picture, as a view into it.
// Throws std::out_of_range when nothing of it lies inside the picture.
cv::Mat cut(const cv::Mat& picture, double x1, double y1, double x2, double y2)
{
    const auto rect = subject_crop_rect(x1, y1, x2, y2, picture.cols, picture.rows);
    if (!rect)
        throw std::out_of_range("empty crop (" + std::to_string(x1) + ", " + std::to_string(y1) + ", "
                                + std::to_string(x2) + ", " + std::to_string(y2) + ")");
    // The crop shares the picture's pixel memory; writing into it would change the picture and any
    // overlapping crop.
    return picture(*rect);
}

}  // namespace

// Turns the chosen categories into detector classes. Choosing 服装 and 鞋子 gives 0, 1, 2, 9 and 4. A
// class may appear twice, for example 0 when 服装 and 上衣 are both chosen; the callers here test
// membership, so that does no harm.
std::vector<int> ImageFeatureDetector::get_label_ids(const Json& recognition_param)
{
    const Json& select = pipeline_detail::required(recognition_param, "mainBody_select");
    if (!select.is_object())
        throw std::invalid_argument("mainBody_select is not a map");
    std::vector<int> label_ids;
    for (auto it = select.begin(); it != select.end(); ++it) {
        if (!flag_is_one(it.value()))
            continue;
        const QString name = QString::fromStdString(it.key());
        // Handled before the table lookup, whose row for this name holds class 0 alone.
        if (name == QStringLiteral("服装")) {
            label_ids.insert(label_ids.end(), {0, 1, 2, 9});
            continue;
        }
        // A category no table row names counts as "其他", as everywhere.
        const auto& table = mainBody_key2value();
        const auto row_of = [&](const QString& category) {
            return std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == category; });
        };
        auto found = row_of(name);
        // This widens the result: class 12 makes main_body_detect_all crop every readable box, so
        // one unknown name that is switched on has the same effect as choosing 其他.
        if (found == table.end())
            found = row_of(QStringLiteral("其他"));
        label_ids.push_back(found->second);
    }
    return label_ids;
}

// Takes x1, y1, x2, y2. The absolute values make the order of the corners irrelevant: 10, 20, 110,
// 70 gives 100 * 50 = 5000.
double ImageFeatureDetector::calculate_area(const std::array<double, 4>& box)
{
    return std::abs(box[2] - box[0]) * std::abs(box[3] - box[1]);
}

double ImageFeatureDetector::calculate_origin_img_area(const cv::Mat& origin_img)
{
    // Widened before multiplying, so a very large picture cannot overflow int.
    return double(origin_img.cols) * double(origin_img.rows);
}

// One large enough box clears the flag, and a smaller one passes it through unchanged. Fed its own
// result box after box, it therefore stays false once cleared.
bool ImageFeatureDetector::is_need_origin_img(bool need_origin_img, const std::array<double, 4>& box,
                                              double area_all, double radio)
{
    if (calculate_area(box) / area_all >= radio)
        return false;
    return need_origin_img;
}

// False when either list is empty.
bool ImageFeatureDetector::has_common_element(const std::vector<double>& list1, const std::vector<int>& list2)
{
    return std::any_of(list1.begin(), list1.end(), [&](double v) { return contains(list2, v); });
}

CropResult ImageFeatureDetector::main_body_detect_all(const cv::Mat& origin_img, const Json& recognition_param)
{
    // The same detector object serves main_body_detect_zhubao, so whichever method runs first
    // creates it; the arguments in both places must stay alike.
    if (!dt)
        dt = std::make_unique<YOLOXONNX>(need_GPU, Settings::instance().DT_MODEL().toStdString(), true, true, factory_);
    const SubjectResult detected = dt->forward(origin_img);
    const double area_all = calculate_origin_img_area(origin_img);
    // Read before the test for an empty detection, so a bad recognition_param throws even for a
    // picture in which nothing is found.
    const std::vector<int> label_ids = get_label_ids(recognition_param);

    bool need_origin_img = true;
    CropResult result;
    result.coord = QString::fromStdString(detected.coord);
    // The result then has a coord that is set but empty, and no pictures, not even the whole one.
    if (detected.coord.empty())
        return result;

    const bool other_chosen = contains(label_ids, 12);
    // A box of 600 x 500 in a picture of 1000 x 800 covers 0.375 of it: enough to drop the whole
    // picture at 0.3, not enough at 0.5.
    const double ratio = other_chosen ? 0.5 : 0.3;
    for (const QString& group : result.coord->split(QLatin1Char(';'))) {
        if (group.isEmpty())
            continue;
        try {
            const auto v = read_group(group);
            // The text lists both x values first, the box wants corner pairs: "10,110,20,70,0.9,4"
            // becomes 10, 20, 110, 70.
            const std::array<double, 4> box{v[0], v[2], v[1], v[3]};
            // Done before the category test, so a large box of a category that was not chosen also
            // clears the flag; the check on common labels after the loop sets it again when no
            // chosen class was found at all.
            need_origin_img = is_need_origin_img(need_origin_img, box, area_all, ratio);
            if (contains(label_ids, v[5]) || other_chosen)
                result.cropped_images.push_back(cut(origin_img, box[0], box[1], box[2], box[3]));
        } catch (const std::exception& e) {
            // A group that cannot be read or cut costs its own crop; the loop goes on with the
            // next.
            logger->error(QStringLiteral("main_body_detect_all Error: ") + pipeline_detail::error_text(e));
        }
    }
    // The count covers detections of all classes, not just class 8, and overrides a flag that a
    // large box cleared.
    if (contains(label_ids, 8) && detected.labels.size() > 2)
        need_origin_img = true;
    // With no category chosen this always holds, so the whole picture is the single result. It
    // also holds when 其他 is chosen and no detection carries label 12: the crops are then joined by
    // the whole picture.
    if (!has_common_element(detected.labels, label_ids))
        need_origin_img = true;
    // The whole picture comes after the crops, so its position in the list depends on how many
    // were cut.
    if (need_origin_img)
        result.cropped_images.push_back(origin_img);
    return result;
}

CropResult ImageFeatureDetector::main_body_detect_face(const cv::Mat& origin_img)
{
    if (!face_det) {
        const Settings& settings = Settings::instance();
        face_det = std::make_unique<FaceDetection>(need_GPU, settings.FACE_DET_MODEL().toStdString(), factory_);
        face_rec = std::make_unique<FaceFeatureExtract>(need_GPU, settings.FACE_REC_MODEL2(), true, 112,
                                                        ModelOptions{std::nullopt, factory_});
    }
    const BoxListResult faces = face_det->predict(origin_img);
    CropResult result;
    // coord stays unset when the detector gives none, unlike in main_body_detect_all. The crops
    // below come from the boxes, not from this text, and a picture without faces yields an empty
    // list with no whole picture in its place.
    if (faces.coord)
        result.coord = QString::fromStdString(*faces.coord);
    for (const auto& box : faces.boxes) {
        if (box.empty())
            continue;
        try {
            if (box.size() < 4)
                throw std::invalid_argument("a face box needs four values");
            result.cropped_images.push_back(cut(origin_img, box[0], box[1], box[2], box[3]));
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("Face Det Error: ") + pipeline_detail::error_text(e));
        }
    }
    return result;
}

std::optional<QString> ImageFeatureDetector::missing_face_detector() const
{
    const QString path = Settings::instance().FACE_DET_MODEL();
    // Creates nothing: an existing detector answers for itself, otherwise the configured path is
    // checked.
    const bool missing = face_det ? !face_det->yolov8_detector->has_model() : FaceDetector::model_missing(path);
    if (!missing)
        return std::nullopt;
    // Stored as each picture's reason: in the words the face sorting window
    // uses for the same file.
    return FaceDetector::missing_model_text(QFileInfo(path).absoluteFilePath());
}

CropResult ImageFeatureDetector::main_body_detect_zhubao(const cv::Mat& origin_img)
{
    // The jewellery detector is the two-class wrapper over the model file the
    // settings name for this mode; created on first use like the others.
    if (!dt_d)
        dt_d = std::make_unique<Detection>(need_GPU, Settings::instance().ZHUBAO_MODEL().toStdString(), factory_);
    // Collects the boxes of both detectors as x1, y1, x2, y2, so that they can be filtered
    // together before anything is cut.
    std::vector<std::vector<double>> big_small_box;
    for (const auto& box : dt_d->predict(origin_img).boxes)
        if (box.size() >= 4)
            big_small_box.push_back({box[0], box[1], box[2], box[3]});

    if (!dt)
        dt = std::make_unique<YOLOXONNX>(need_GPU, Settings::instance().DT_MODEL().toStdString(), true, true, factory_);
    // 5 is the class the table gives 珠宝 and 配饰. No label test follows, so each readable group
    // returned here becomes a candidate.
    const SubjectResult detected = dt->forward(origin_img, nullptr, "5");

    CropResult result;
    if (!detected.coord.empty()) {
        // coord records the subject detector's boxes alone; the first detector's boxes are missing
        // from it, so its groups need not match the crops in number or order.
        result.coord = QString::fromStdString(detected.coord);
        for (const QString& group : result.coord->split(QLatin1Char(';'))) {
            if (group.isEmpty())
                continue;
            try {
                const auto v = read_group(group);
                // Score and label are dropped to match the four-value boxes already in the list.
                big_small_box.push_back({v[0], v[2], v[1], v[3]});
            } catch (const std::exception& e) {
                logger->error(QStringLiteral("boxes_info Error: ") + pipeline_detail::error_text(e));
            }
        }
    }
    // Both detectors can find the same piece, so overlaps are suppressed across the joined list.
    const auto box_list = yolo_nms::non_max_suppression(big_small_box, 0.8, 0.8);
    for (const auto& box : box_list) {
        if (box.empty())
            continue;
        try {
            result.cropped_images.push_back(cut(origin_img, box[0], box[1], box[2], box[3]));
        } catch (const std::exception& e) {
            logger->error(QStringLiteral("box_list Error: ") + pipeline_detail::error_text(e));
        }
    }
    return result;
}

CropResult ImageFeatureDetector::main_body_detect(const cv::Mat& origin_img, const Json& recognition_param,
                                                  bool is_face)
{
    const oriventa::ScopedTiming timing("main_body_detect");
    // The jewellery mode wins over is_face. recognition_param is read in the last branch alone, so
    // a missing mainBody_select raises no error in the other two.
    if (zhubao_detect)
        return main_body_detect_zhubao(origin_img);
    if (is_face)
        return main_body_detect_face(origin_img);
    return main_body_detect_all(origin_img, recognition_param);
}
