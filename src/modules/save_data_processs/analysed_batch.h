#pragma once
// The analysis result of one loader batch as the save process stores it, and
// its form on the results queue between the scan and the save process.
//
// On the queue a result is a list of two elements, the records and the
// vectors; the decoded pictures of the records travel as attachments, bit for
// bit. An empty list stands for a batch whose analysis failed. Everything
// received is validated before use.

#include "modules/settings/setting_manager.h"
#include "modules/workers/worker_message.h"

#include <QImage>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

struct AnalysedRecord {
    // The per-picture record without its picture: file_id, file_name,
    // file_path, folder_id, folder_path, file_path_split, file_type,
    // file_info, status, coord, ocr_results, frame_second, del_key, palette,
    // color_lab_matrix, width, height, ...
    Json info = Json::object();
    QImage img_copy; // null for a failed file and for video frames
    // The decoded picture's size when img_copy is already reduced to the
    // thumbnail (the scan process sends no more than that); empty: the size
    // of img_copy itself.
    QSize picture_size;
};

using VectorList = std::vector<std::vector<float>>;
// file identifier -> its vectors (whole picture, crops, faces), in order.
using FeatureMap = std::vector<std::pair<qint64, VectorList>>;

struct AnalysedBatch {
    std::vector<AnalysedRecord> images_info;
    FeatureMap image_features;
};

// The message points into the batch's pictures: send it while they live.
WorkerMessage encode_analysed_batch(const AnalysedBatch& batch);
// The empty list: a batch whose analysis failed.
WorkerMessage failed_batch_message();

// nullopt with `error` for anything that is not a well-formed result; an
// empty list gives an empty batch and sets `failed`.
std::optional<AnalysedBatch> decode_analysed_batch(const WorkerMessage& message, bool* failed, QString* error);

// Items of the results queue besides batch results.
inline constexpr char kImageDone[] = "image_done";
inline constexpr char kVideoBegin[] = "video_begin";
inline constexpr char kVideoEnd[] = "video_end";
