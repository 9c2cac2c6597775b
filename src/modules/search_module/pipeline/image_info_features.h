#pragma once
// The analysis result of one loader batch (`image_info_features`): one record
// per decoded picture or video frame, one failure record per file the loader
// could not read, and the batch's vectors keyed by the records' file ids.
// The scan process sends it to the save process over a worker queue, so it
// has an encoding in the worker message format (CBOR; pictures travel as RGB
// attachments, vectors as little-endian float32 bytes).

#include "modules/db_manager/color_matrix.h"
#include "modules/settings/setting_manager.h"  // Json
#include "modules/workers/worker_message.h"

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// One palette colour: red, green, blue, each 0 to 255.
using PaletteColor = std::array<int, 3>;

// A 512-wide embedding as the models return it (not normalised).
using FeatureVector = std::vector<float>;

// The vectors of one file, in order: crop numbers "0", "1", … of the picture
// pass, then "face_0", "face_1", … of the face pass (or the face pass's
// vectors alone under "0", "1", … when the picture pass gave none).
using SubKeyVectors = std::vector<std::pair<QString, FeatureVector>>;

// file id -> its vectors. Ids grow in record order, so the map's order is the
// record order.
using ImageFeatures = std::map<qint64, SubKeyVectors>;

// One record. Optional members that hold no value are null in the record.
struct ImageInfoRecord {
    qint64 file_id = 0;
    QString file_name;        // last path component, extension kept
    QString file_path;        // as the loader gave it (a video's path for its frames)
    qint64 folder_id = 0;
    QString folder_path;
    QString file_path_split;  // file_path below folder_path
    QString file_type;        // "image" or "video"
    std::optional<QString> file_info;  // why the analysis failed
    int status = 0;           // 1 when file_info is a non-empty text
    QImage img_copy;          // the decoded picture of an "image" record; null otherwise
    std::optional<QString> coord;
    QString thumbnail_folder;
    QString scan_or_in;
    // null; [] for a failure record; or [[[[x, y] × 4], text, confidence], …]
    Json ocr_results;
    // Why text recognition failed for this picture; null when it did not.
    std::optional<QString> ocr_error_messages;
    std::optional<double> frame_second;
    int del_key = 0;          // 1: a near-duplicate video frame, not stored
    std::optional<std::vector<PaletteColor>> palette;
    std::optional<ColorMatrix> color_lab_matrix;  // null: no colour row
    std::optional<qint64> width;
    std::optional<qint64> height;
};

struct ImageInfoFeatures {
    std::vector<ImageInfoRecord> images_info;
    ImageFeatures image_features;
};

// The record as a JSON object for the library database's batch insert and the
// thumbnail record: every key in record order except img_copy.
Json image_info_record_json(const ImageInfoRecord& record);

// The queue form: a list of exactly two elements [images_info,
// image_features]; a failed batch (nullopt) travels as an empty list.
WorkerMessage encode_image_info_features(const std::optional<ImageInfoFeatures>& result);
// Reads the queue form back. nullopt with `error` for a malformed message;
// an engaged optional holding nullopt for a failed batch (the empty list).
std::optional<std::optional<ImageInfoFeatures>> decode_image_info_features(const WorkerMessage& message,
                                                                           QString* error);
