/*
 * Adapts the image feature detector to the scan's batch interface: each batch goes through one
 * detector held for the analyser's lifetime, and its result is repacked as JSON records with image
 * copies, plus a vector list per id.
 */
#include "modules/folder_scan_time_consuming/image_scan.h"

#include "modules/save_data_processs/save_sql_data.h"
#include "modules/search_module/pipeline/image_feature_detector.h"

#include <algorithm>

namespace {

class PipelineAnalyser : public BatchAnalyser {
public:
    explicit PipelineAnalyser(bool need_GPU) : detector_(need_GPU) {}

    std::optional<AnalysedBatch> get_feature_data(const BatchData& batch, const Json& recognition_param) override
    {
        std::optional<ImageInfoFeatures> result = detector_.get_feature_data(batch, recognition_param);
        // No result is passed on as such, so it stays distinct from a batch with zero images.
        if (!result)
            return std::nullopt;
        AnalysedBatch out;
        out.images_info.reserve(result->images_info.size());
        for (const ImageInfoRecord& r : result->images_info)
            out.images_info.push_back({image_info_record_json(r), r.img_copy});
        for (auto& [id, vectors] : result->image_features) {
            VectorList list;
            list.reserve(vectors.size());
            // The sub-keys are dropped here, so only the iteration order tells an id's vectors
            // apart afterwards.
            for (auto& [sub_key, v] : vectors)
                list.push_back(std::move(v));
            out.image_features.emplace_back(id, std::move(list));
        }
        return out;
    }

private:
    ImageFeatureDetector detector_;
};

} // namespace

int loader_read_side(const Json& recognition_param)
{
    const int analysis = ImageFeatureDetector::picture_read_side(recognition_param);
    // A positive side is raised to at least kThumbnailSide; zero or less gives 0 and is not
    // raised.
    return analysis > 0 ? std::max(analysis, SaveData2Sql::kThumbnailSide) : 0;
}

std::unique_ptr<BatchAnalyser> make_pipeline_analyser(bool need_GPU)
{
    return std::make_unique<PipelineAnalyser>(need_GPU);
}
