/*
 * Thins overlapping boxes that carry no score. Row indices are sorted by bottom edge, the lowest
 * box in the picture is picked, its near-duplicates are dropped, and this repeats until no index
 * is left. The picked rows are returned whole, in the order of picking.
 */
#include "modules/model_inference/yolo_nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace oriventa::model_inference::yolo_nms {

std::vector<std::vector<double>> non_max_suppression(const std::vector<std::vector<double>>& boxes,
                                                     double iou_threshold, double size_ratio_threshold)
{
    if (boxes.empty())
        return {};
    const std::size_t width = boxes.front().size();
    for (const auto& b : boxes)
        if (b.size() < 4 || b.size() != width)
            throw std::invalid_argument("non_max_suppression: rows need the same length of at least four");

    std::vector<double> area(boxes.size());
    // Edges are inclusive, hence the + 1: x from 10 to 19 is 10 pixels wide.
    for (std::size_t i = 0; i < boxes.size(); ++i)
        area[i] = (boxes[i][2] - boxes[i][0] + 1) * (boxes[i][3] - boxes[i][1] + 1);
    std::vector<int> idxs(boxes.size());
    std::iota(idxs.begin(), idxs.end(), 0);
    std::stable_sort(idxs.begin(), idxs.end(), [&](int a, int b) { return boxes[a][3] < boxes[b][3]; });

    std::vector<int> pick;
    while (!idxs.empty()) {
        // The sort is ascending, so the back holds the largest bottom edge; among equal edges the
        // later row is picked first.
        const int i = idxs.back();
        pick.push_back(i);
        std::vector<int> rest;
        for (std::size_t k = 0; k + 1 < idxs.size(); ++k) {
            const int j = idxs[k];
            const double w = std::max(0.0, std::min(boxes[i][2], boxes[j][2]) - std::max(boxes[i][0], boxes[j][0]) + 1);
            const double h = std::max(0.0, std::min(boxes[i][3], boxes[j][3]) - std::max(boxes[i][1], boxes[j][1]) + 1);
            const double overlap = w * h;
            const double iou = overlap / (area[j] + area[i] - overlap);
            // For well-formed boxes IoU cannot exceed this ratio, so the size test matters only
            // when its threshold is the higher one. A 10 x 10 box inside a 20 x 20 box gives 0.25
            // for both.
            const double size_similarity = std::min(area[j], area[i]) / std::max(area[j], area[i]);
            if (!(size_similarity > size_ratio_threshold && iou > iou_threshold))
                rest.push_back(j);
        }
        idxs = std::move(rest);
    }
    std::vector<std::vector<double>> out;
    out.reserve(pick.size());
    for (int i : pick)
        out.push_back(boxes[static_cast<std::size_t>(i)]);
    return out;
}

}  // namespace oriventa::model_inference::yolo_nms
