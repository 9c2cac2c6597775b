#pragma once
// Client of the library database img.db: folders with their job records and
// counts, one row per picture or sampled video frame, recognised text, colour
// palettes, and the full-text indexes that triggers keep in step.
//
// Every call opens its own connection (busy wait, the "simple" tokenizer,
// foreign keys on) and closes it before returning, so one client may be used
// from several threads and processes share the file through SQLite's locks.
// Failures are raised as DbError carrying SQLite's message; callers guard
// their calls.

#include "modules/db_manager/color_matrix.h"
#include "modules/db_manager/db_error.h"
#include "modules/db_manager/file_record.h"
#include "modules/db_manager/sqlite_connection.h"
#include "modules/settings/setting_manager.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class SettingChangeValue;

// select_paths: where a vector hit lives.
struct PathRow {
    qint64 file_id = 0;
    QString file_path;  // relative to the folder
    qint64 folder_id = 0;
    std::optional<qint64> frame_second;
};

// search_file_name / search_text_content.
struct HitRow {
    QString file_path;
    qint64 folder_id = 0;
    std::optional<qint64> frame_second;
};

// search_color: the palette bytes as stored (decode_color_matrix restores them).
struct ColorRow {
    qint64 file_id = 0;
    QByteArray color_data;
};

// select_image_info: a file whose analysis failed.
struct FailedFileRow {
    QString file_name;
    QString file_path;
    QString file_info;
};

class KnowledgeBaseManager {
public:
    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr int kSelectBatchSize = 1000;

    // Without a path: img.db in the data-index folder. With a path: a file
    // already there is deleted and a new, empty library database is started.
    // The schema is created if missing either way; a failure is raised.
    explicit KnowledgeBaseManager(const QString& database = QString(), int busy_timeout_ms = kBusyTimeoutMs);

    const QString& database() const { return database_; }
    SettingChangeValue* setting_change_value() const { return setting_change_value_; }
    int busy_timeout_ms() const { return busy_timeout_ms_; }

    // Runs one SQL text on a new connection. params holds the values of the
    // ? placeholders, or with many a list of such rows (each a QVariantList).
    // Returns the rows with fetch, nullopt without. A row-changing statement
    // that is not committed is rolled back when the connection closes.
    std::optional<DbRows> execute_query_(const QString& query, const QVariantList& params, bool commit = false,
                                         bool fetch = false, bool many = false, bool executescript = false) const;
    void create_main_tables_() const;
    // Brings the derived content of an older file up to date (see
    // kSchemaVersion); the content tables are never touched.
    void upgrade_schema_() const;

    // ---- folders ----
    // Refuses the paths ":", "\", "/" and "//" silently.
    void insert_folder(qint64 folder_id, const QString& folder_path, const Json& folder_info) const;
    // The stored job record carries the row's four counts (image_total,
    // inventory_image, exception_image, indexed_image) as the count columns
    // hold them: a record written here gets them from the columns, and a
    // count write changes them in the record too (one source of counts).
    void update_folder(qint64 folder_id, const QString& folder_path, const Json& folder_info) const;
    void update_folder_info(const Json& folder_info, const QString& folder_path) const;
    // Writes the four counts of the progress map's folder_path row.
    void update_folder_count_info(const Json& progress_info) const;
    // {folder_id, folder_path, folder_info + counts}; an empty object when absent.
    Json get_folder(const QString& folder_path) const;
    // {folder_id, folder_path, folder_info}; the identifier may be a number or
    // a text of digits.
    Json get_folder_data(const Json& folder_id) const;
    // Each folder under its identifier (decimal text) and under its path, then
    // "quenra_folder_list"; an empty object when there are no folders.
    Json get_all_folder() const;
    // Looks the folder up by the resolved form of the path.
    std::optional<qint64> get_folder_id(const QString& folder_path) const;
    // Deletes the folder with all its file, content and full-text rows, then
    // compacts the file; a failed compaction is logged, not raised.
    void del_folder(const QString& folder_path) const;
    void vacuum_database() const;
    void check_integrity() const;
    void print_table_structure() const;
    void print_all_categories() const;

    // ---- file rows ----
    // Stores a batch in one transaction. Any failure is raised and leaves
    // nothing of the batch behind; database errors are also logged.
    void add_data_batch(const Json& data_list) const;
    void add_data_batch(const std::vector<FileRecord>& records) const;
    // Deletes every row of one file of one folder (all frames of a video).
    void del_data_path(qint64 folder_id, const QString& file_path) const;

    // ---- lookups, searches, counts ----
    std::vector<PathRow> select_paths(const std::vector<qint64>& ids, int batch_size = kSelectBatchSize) const;
    std::vector<HitRow> search_file_name(const QString& file_name) const;
    std::vector<HitRow> search_text_content(const QString& text_content) const;
    std::vector<ColorRow> search_color() const;
    // Every stored palette in file order with where its file lives, read in
    // one statement (one snapshot); `file` is null for a palette whose file
    // row is gone. The values passed are valid during the call only.
    void for_each_color_row(const std::function<void(const ColorRow& palette, const PathRow* file)>& visit) const;
    // Raised by every change of ColorContent (insert, delete, update) and of
    // FileBase (a delete, an update of file_id, folder_id, file_path or
    // frame_second, an insert under the id of a stored palette).
    qint64 color_data_version() const;
    std::vector<FailedFileRow> select_image_info(const QString& folder_path) const;
    qint64 count_category_data(qint64 folder_id) const;
    qint64 count_category_failure(qint64 folder_id) const;
    // Full-text query on TagColorIndex; field must be a plain identifier.
    DbRows search_tag(const QString& field, const QString& search_term) const;

    // A connection set up as every call of the client sets it up.
    SqliteConnection connect() const;

private:
    std::vector<HitRow> search_hits(const QString& sql, const QString& text) const;

    QString database_;
    SettingChangeValue* setting_change_value_ = nullptr;
    int busy_timeout_ms_ = kBusyTimeoutMs;
};

// The folder's job record as stored in FolderBase.folder_info: one line,
// ", " and ": " separators, non-ASCII as lower-case \u escapes.
std::string folder_info_json_text(const Json& folder_info);
