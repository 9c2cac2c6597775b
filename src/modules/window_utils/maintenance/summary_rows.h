#pragma once
// The content of the library summary page, computed from the library
// database's folder map (KnowledgeBaseManager::get_all_folder): one row of
// nine texts per library folder and the two library-wide totals. Pure: reads
// only its argument.

#include "modules/settings/setting_manager.h"

#include <QString>
#include <QStringList>

#include <vector>

struct FolderSummary {
    // One row per entry of the folder list, in its order: the stored path,
    // total, searchable and failed counts, then "是"/"否" for picture search,
    // the chosen subject categories, text, face and colour search.
    std::vector<QStringList> folder_data;
    qint64 image_total_all = 0;
    qint64 indexed_image_all = 0;
};

// Throws std::invalid_argument when a total or searchable count is not a
// number (the database's map always holds numbers or null).
FolderSummary get_folder_info(const Json& folder_map);

// The keys of `selection` whose value equals 1 (a true flag counts), in the
// record's order, joined with ", "; empty for null or no such key. In a
// namespace of its own: the folder panel's function of the same name and
// signature (folder_image_message.h) says something else, and a program
// links both.
namespace summary_rows {
QString generate_selection_text(const Json& selection);
}
using summary_rows::generate_selection_text;

// The folder's own name for the table: the last component after "/" (a
// backslash is an ordinary character in a file name here), trailing
// separators ignored; "/" for the root.
QString folder_name_of(const QString& path);
