// Embedding a batch (whole pictures, or the crops the detection chose) and
// dropping near-identical vectors of video frames.

#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/libs/core/numeric_arrays.h"
#include "modules/libs/log/console_line.h"

#include <algorithm>
#include <cmath>
#include <set>

using oriventa::model_inference::EmbeddingResult;

namespace {

// Keeps the batch order, so element i is picture i. RGB888 pictures are not copied, so the batch
// must outlive the result. A null picture throws out of the whole batch.
std::vector<cv::Mat> batch_mats(const BatchData& batch_data)
{
    std::vector<cv::Mat> mats;
    mats.reserve(size_t(batch_data.batch.size()));
    for (const QImage& image : batch_data.batch)
        mats.push_back(picture_mat(image));
    return mats;
}

QString predict_error(const EmbeddingResult& result)
{
    return QStringLiteral("feature predict error message: ") + result.error;
}

}  // namespace

// Embeds each whole picture in a single model call and files its vector as crop 0: the vector of
// picture 3 becomes temp_feature[3] = {0: vector}.
FeatureTriple ImageFeatureDetector::process_images_without_body_detection(const BatchData& batch_data, bool is_face)
{
    FeatureTriple triple;
    if (batch_data.batch.isEmpty())
        return triple;
    const EmbeddingResult result = feature_predict(batch_mats(batch_data), is_face);
    if (result.ok()) {
        for (size_t idx = 0; idx < result.vectors.size(); ++idx) {
            const int i = int(idx);
            if (int(result.vectors[idx].size()) == emb_size) {
                triple.temp_feature[i] = {{0, result.vectors[idx]}};
                triple.error_messages[i] = std::nullopt;
            } else {
                // The picture keeps an entry without crops, and the error text tells why.
                triple.temp_feature[i] = {};
                triple.error_messages[i] = QStringLiteral("feature size is error");
            }
        }
    } else {
        // One model call served the whole batch, so its error goes to every picture.
        for (int i = 0; i < batch_data.img_paths.size(); ++i)
            triple.error_messages[i] = predict_error(result);
    }
    return triple;
}

// Detection chooses the pictures to embed, which are then embedded in groups that ignore picture
// borders; index_map leads each vector back to its picture. A picture whose detection failed
// contributes nothing to embed and appears in detect_errors.
FeatureTriple ImageFeatureDetector::process_images_with_body_detection(const BatchData& batch_data,
                                                                      const Json& recognition_param, bool is_face)
{
    FeatureTriple triple;
    if (batch_data.batch.isEmpty())
        return triple;
    if (is_face && !zhubao_detect) {
        if (const std::optional<QString> missing = missing_face_detector()) {
            // A detector without its model finds no face in any picture, and
            // each whole picture would be stored as its face: the face
            // analysis of every picture fails instead, and the other passes
            // keep what they made.
            logger->error(QStringLiteral("process_images_with_body_detection: ") + *missing);
            for (int idx = 0; idx < int(batch_data.batch.size()); ++idx)
                triple.detect_errors[idx] = *missing;
            return triple;
        }
    }
    // Held here until the end because the detection threads refer to these pictures and the crops
    // are views into their pixels.
    const std::vector<cv::Mat> pictures = batch_mats(batch_data);
    DetectionBatch detected = main_body_detect_threaded(pictures, recognition_param, is_face);
    triple.coords = std::move(detected.coords);
    triple.detect_errors = std::move(detected.errors);

    const size_t n = detected.images_to_process.size();
    const size_t batch_size = kCropBatchSize;
    // Rounds up: 100 crops give (100 + 47) / 48 = 3 groups of 48, 48 and 4. With no crops the
    // count is 0 and the model is not called.
    const size_t num_batches = (n + batch_size - 1) / batch_size;
    for (size_t batch_index = 0; batch_index < num_batches; ++batch_index) {
        const size_t start_index = batch_index * batch_size;
        const size_t end_index = std::min((batch_index + 1) * batch_size, n);
        const std::vector<cv::Mat> batch_images(detected.images_to_process.begin() + std::ptrdiff_t(start_index),
                                                detected.images_to_process.begin() + std::ptrdiff_t(end_index));
        const std::vector<int> batch_indices(detected.index_map.begin() + std::ptrdiff_t(start_index),
                                             detected.index_map.begin() + std::ptrdiff_t(end_index));
        const EmbeddingResult result = feature_predict(batch_images, is_face);
        if (result.ok()) {
            // Pairs vectors with indices only as far as both lists reach, so a differing count
            // cannot read past either end.
            const size_t pairs = std::min(result.vectors.size(), batch_indices.size());
            for (size_t k = 0; k < pairs; ++k) {
                const int p = batch_indices[k];
                const FeatureVector& vec = result.vectors[k];
                if (int(vec.size()) == emb_size) {
                    if (!triple.temp_feature.contains(p)) {
                        triple.temp_feature[p] = {};
                        triple.error_messages[p] = std::nullopt;
                    }
                    auto& crops = triple.temp_feature[p];
                    // Numbering goes on from what the picture already holds, so crops split over
                    // two model calls still get 0, 1, 2 and so on.
                    const int next_feature_index = int(crops.size());
                    crops[next_feature_index] = vec;
                } else {
                    triple.temp_feature[p] = {};
                    triple.error_messages[p] = QStringLiteral("feature size is error");
                }
            }
        } else {
            // Marks the pictures with a crop in this group; the loop then goes on with the next
            // group.
            for (int p : batch_indices)
                triple.error_messages[p] = predict_error(result);
        }
    }
    return triple;
}

double ImageFeatureDetector::cosine_similarity_np(const FeatureVector& vec1, const FeatureVector& vec2)
{
    // The array arithmetic is made at the pipeline's first call into it.
    static LazyImport<NumericArrays> np(QString::fromLatin1(NumericArrays::kName));
    return np->cosine_similarity(vec1, vec2);
}

// Compares every frame with all later ones, in ascending order, and marks the later vector of a
// pair that is too alike. Crops of the same frame are not compared with each other. The map passed
// in is changed too: it loses the marked vectors but keeps its frames.
std::pair<FeatureDict, std::vector<int>> ImageFeatureDetector::del_duplicate_feature(FeatureDict& features_dict)
{
    const oriventa::ScopedTiming timing("del_duplicate_feature");
    std::vector<int> keys;
    for (const auto& entry : features_dict)
        keys.push_back(entry.first);  // the map is ordered: ascending
    std::vector<std::pair<int, int>> to_delete;
    // Serves the lookup, while to_delete keeps the order of finding for the console line.
    std::set<std::pair<int, int>> marked;
    // Written with i + 1 because keys.size() - 1 would wrap around for an empty map.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        const int key1 = keys[i];
        for (size_t j = i + 1; j < keys.size(); ++j) {
            const int key2 = keys[j];
            for (const auto& [subkey1, vec1] : features_dict[key1]) {
                for (const auto& [subkey2, vec2] : features_dict[key2]) {
                    // A dropped vector no longer drops others. If frame 1 is like frame 0 and
                    // frame 2 is like frame 1 but not like frame 0, only frame 1 goes.
                    if (marked.contains({key1, subkey1}) || marked.contains({key2, subkey2}))
                        continue;
                    if (cosine_similarity_np(vec1, vec2) > 0.98) {
                        to_delete.emplace_back(key2, subkey2);
                        marked.insert({key2, subkey2});
                    }
                }
            }
        }
    }
    // Erased only after the comparison, since the loops above iterate over these same maps.
    for (const auto& [key, subkey] : to_delete)
        features_dict[key].erase(subkey);

    FeatureDict pruned;
    for (const auto& [key, crops] : features_dict)
        if (!crops.empty())
            pruned.emplace(key, crops);

    QString line = QStringLiteral("to_delete:  [");
    for (size_t k = 0; k < to_delete.size(); ++k) {
        if (k)
            line += QStringLiteral(", ");
        line += QStringLiteral("(%1, %2)").arg(to_delete[k].first).arg(to_delete[k].second);
    }
    line += QLatin1Char(']');
    oriventa::console_line(line);

    // The keys were collected before the pruning, so a frame that arrived without any vectors is
    // listed here too.
    std::vector<int> del_keys;
    for (int key : keys)
        if (!pruned.contains(key))
            del_keys.push_back(key);
    return {std::move(pruned), std::move(del_keys)};
}
