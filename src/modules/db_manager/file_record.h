#pragma once
// One analysed picture or sampled video frame as the batch insert stores it,
// and its reading from the analysis pipeline's record map.

#include "modules/db_manager/color_matrix.h"
#include "modules/settings/setting_manager.h"

#include <QString>

#include <optional>
#include <vector>

struct FileRecord {
    qint64 file_id = 0;
    qint64 folder_id = 0;
    QString file_name;
    QString file_path_split;  // relative to the library folder
    std::optional<qint64> frame_second;
    std::optional<QString> file_info;
    std::optional<qint64> status;
    std::optional<qint64> width;
    std::optional<qint64> height;
    bool del_key = false;  // near-duplicate frame: nothing is stored
    QString tag;
    std::optional<ColorMatrix> color_lab_matrix;
    // The recognised texts (second value of each recogniser entry), in order;
    // stored joined by one blank when the list is not empty.
    std::vector<QString> ocr_texts;
    QString text_content;
};

// Reads a record map. file_id, folder_id, file_name and file_path_split are
// required; every other key may be missing (null). Throws DbError naming the
// key when a required key is missing or a value has the wrong form. An
// ocr_results that is a text (the recogniser's failure message) is read as
// no recognised text.
FileRecord file_record_from_json(const Json& record);
