// Read operations over the file rows: identifier lookups in slices, the
// file-name and recognised-text searches, colour rows, failed files, counts.

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/function_timer.h"
#include "modules/db_manager/sql_identifier.h"

#include <QStringList>

#include <algorithm>

namespace {

// A failed optional, an empty result and a row without columns all count as 0, so a caller cannot
// tell a missing row from a stored zero.
qint64 single_count(const std::optional<DbRows>& rows)
{
    if (!rows || rows->isEmpty() || rows->first().isEmpty())
        return 0;
    return rows->first().first().toLongLong();
}

}  // namespace

// Fetches the rows slice by slice. With 2500 ids and a batch size of 1000 the slices hold 1000,
// 1000 and 500 ids. Ids without a row are left out and nothing orders the rows, so match results
// by file_id, not by position. An id repeated within one slice yields one row; repeated in two
// slices, it yields two.
std::vector<PathRow> KnowledgeBaseManager::select_paths(const std::vector<qint64>& ids, int batch_size) const
{
    FunctionTimer timer("select_paths");
    // Checked ahead of the empty list, so a bad size throws even when there is nothing to fetch. A
    // step of 0 would keep the loop below from ever advancing.
    if (batch_size <= 0)
        throw DbError(QStringLiteral("select_paths: batch size must be positive, got %1").arg(batch_size),
                      SQLITE_RANGE);
    std::vector<PathRow> result;
    result.reserve(ids.size());
    if (ids.empty())
        return result;
    // A colour or description search asks for up to every row of the
    // library: one connection and one prepared statement for all its slices,
    // and the columns read straight into rows.
    SqliteConnection conn = connect();
    // Builds the query with one placeholder per id: marks = 3 ends in "IN (?, ?, ?)". The reserve
    // of three characters per mark plus one covers the list and the closing bracket.
    const auto statement = [&conn](std::size_t marks) {
        QString sql = QStringLiteral("SELECT file_id, file_path, folder_id, frame_second FROM FileBase WHERE file_id IN (");
        sql.reserve(sql.size() + qsizetype(marks) * 3 + 1);
        for (std::size_t i = 0; i < marks; ++i)
            sql += i ? QStringLiteral(", ?") : QStringLiteral("?");
        sql += QLatin1Char(')');
        return conn.prepare(sql);
    };
    const std::size_t step = static_cast<std::size_t>(batch_size);
    // Prepared at the first full slice and used again for the later ones. A shorter slice, which
    // can only come last, needs its own statement because the number of placeholders is part of
    // the SQL text.
    std::optional<SqliteStatement> full;
    for (std::size_t begin = 0; begin < ids.size(); begin += step) {
        const std::size_t end = std::min(ids.size(), begin + step);
        std::optional<SqliteStatement> last;
        if (end - begin == step && !full)
            full.emplace(statement(step));
        else if (end - begin != step)
            last.emplace(statement(end - begin));
        SqliteStatement& stmt = end - begin == step ? *full : *last;
        sqlite3_stmt* raw = stmt.handle();
        // SQLite numbers parameters from 1, so the first id of a slice goes to parameter 1
        // whatever begin is.
        for (std::size_t i = begin; i < end; ++i)
            sqlite3_bind_int64(raw, int(i - begin + 1), ids[i]);
        while (stmt.step()) {
            PathRow row;
            row.file_id = sqlite3_column_int64(raw, 0);
            // Ask for the text before its length: sqlite3_column_text may convert the value, and
            // the byte count then belongs to the converted UTF-8.
            const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            row.file_path = QString::fromUtf8(path, sqlite3_column_bytes(raw, 1));
            row.folder_id = sqlite3_column_int64(raw, 2);
            // sqlite3_column_int64 would turn NULL into 0, so the type is tested first and a NULL
            // leaves frame_second unset.
            if (sqlite3_column_type(raw, 3) != SQLITE_NULL)
                row.frame_second = sqlite3_column_int64(raw, 3);
            result.push_back(std::move(row));
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next full slice depends on this.
        stmt.reset();
    }
    return result;
}

// Runs a search with one text parameter. Columns are read by position, so the SQL must select
// path, folder id and frame second in that order.
std::vector<HitRow> KnowledgeBaseManager::search_hits(const QString& sql, const QString& text) const
{
    // Broad terms return thousands of rows: read them straight into hits
    // rather than through generic rows.
    SqliteConnection conn = connect();
    SqliteStatement stmt = conn.prepare(sql);
    stmt.bind_all({text});
    std::vector<HitRow> hits;
    sqlite3_stmt* raw = stmt.handle();
    while (stmt.step()) {
        HitRow hit;
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        hit.file_path = QString::fromUtf8(path, sqlite3_column_bytes(raw, 0));
        hit.folder_id = sqlite3_column_int64(raw, 1);
        if (sqlite3_column_type(raw, 2) != SQLITE_NULL)
            hit.frame_second = sqlite3_column_int64(raw, 2);
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The index's rowid is the file_id, which leads each match to its file row. The inner join drops
// index entries that have no such row, and the hits come in no set order.
std::vector<HitRow> KnowledgeBaseManager::search_file_name(const QString& file_name) const
{
    // simple_query turns any user text into quoted terms, so the text can
    // neither add an operator nor break the full-text syntax.
    return search_hits(QStringLiteral("SELECT FileBase.file_path, FileBase.folder_id, FileBase.frame_second "
                                      "FROM FileNameIndex JOIN FileBase ON FileNameIndex.rowid = FileBase.file_id "
                                      "WHERE FileNameIndex.file_name MATCH simple_query(?)"),
                       file_name);
}

// Selects the same three columns in the same order as the file-name search, as search_hits
// requires.
std::vector<HitRow> KnowledgeBaseManager::search_text_content(const QString& text_content) const
{
    return search_hits(QStringLiteral("SELECT FileBase.file_path, FileBase.folder_id, FileBase.frame_second "
                                      "FROM TextIndex JOIN FileBase ON TextIndex.rowid = FileBase.file_id "
                                      "WHERE TextIndex.text_content MATCH simple_query(?)"),
                       text_content);
}

// Loads the whole table into memory and, without a join, also returns palettes that have no file
// row. for_each_color_row goes through the same palettes one at a time.
std::vector<ColorRow> KnowledgeBaseManager::search_color() const
{
    const DbRows rows = *execute_query_(QStringLiteral("SELECT file_id, color_data FROM ColorContent"), {}, false, true);
    std::vector<ColorRow> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const DbRow& row : rows)
        out.push_back(ColorRow{row.value(0).toLongLong(), row.value(1).toByteArray()});
    return out;
}

// The palette and file objects are refilled for each row, so what visit receives holds only during
// that call. The visitor must copy whatever it wants to keep, and must expect a null file where a
// palette has no FileBase row.
void KnowledgeBaseManager::for_each_color_row(
    const std::function<void(const ColorRow& palette, const PathRow* file)>& visit) const
{
    SqliteConnection conn = connect();
    // Both tables are keyed by file_id: the join walks them side by side.
    SqliteStatement stmt = conn.prepare(QStringLiteral(
        "SELECT c.file_id, c.color_data, f.file_id, f.file_path, f.folder_id, f.frame_second "
        "FROM ColorContent AS c LEFT JOIN FileBase AS f ON f.file_id = c.file_id ORDER BY c.file_id"));
    sqlite3_stmt* raw = stmt.handle();
    ColorRow palette;
    PathRow file;
    while (stmt.step()) {
        palette.file_id = sqlite3_column_int64(raw, 0);
        const void* blob = sqlite3_column_blob(raw, 1);
        // Wraps SQLite's own buffer without copying. The bytes stay valid until the next step, and
        // copying the QByteArray alone would still share them.
        palette.color_data = QByteArray::fromRawData(static_cast<const char*>(blob), sqlite3_column_bytes(raw, 1));
        // The join condition rules out a NULL f.file_id in a matched row, so NULL here means that
        // no file was found.
        const bool has_file = sqlite3_column_type(raw, 2) != SQLITE_NULL;
        if (has_file) {
            file.file_id = sqlite3_column_int64(raw, 2);
            const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
            file.file_path = QString::fromUtf8(path, sqlite3_column_bytes(raw, 3));
            file.folder_id = sqlite3_column_int64(raw, 4);
            // The object still carries the previous row's value. Without the reset, a row with
            // second 12 followed by one with NULL would report 12 twice.
            file.frame_second.reset();
            if (sqlite3_column_type(raw, 5) != SQLITE_NULL)
                file.frame_second = sqlite3_column_int64(raw, 5);
        }
        visit(palette, has_file ? &file : nullptr);
    }
}

qint64 KnowledgeBaseManager::color_data_version() const
{
    return single_count(execute_query_(QStringLiteral("SELECT version FROM ColorContentVersion WHERE id = 1"), {},
                                       false, true));
}

// The folder path must match exactly, and the status filter is the one count_category_failure
// uses. An unknown folder gives an empty list.
std::vector<FailedFileRow> KnowledgeBaseManager::select_image_info(const QString& folder_path) const
{
    const DbRows rows = *execute_query_(
        QStringLiteral("SELECT FileBase.file_name, FileBase.file_path, FileBase.file_info FROM FolderBase "
                       "JOIN FileBase ON FolderBase.folder_id = FileBase.folder_id "
                       "WHERE FolderBase.folder_path = ? AND FileBase.status = 1"),
        {folder_path}, false, true);
    std::vector<FailedFileRow> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const DbRow& row : rows)
        out.push_back(FailedFileRow{row.value(0).toString(), row.value(1).toString(), row.value(2).toString()});
    return out;
}

// Counts the folder's rows whatever their status; a folder id without rows gives 0.
qint64 KnowledgeBaseManager::count_category_data(qint64 folder_id) const
{
    return single_count(
        execute_query_(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id =?"), {folder_id}, false, true));
}

qint64 KnowledgeBaseManager::count_category_failure(qint64 folder_id) const
{
    return single_count(execute_query_(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = ? AND status=1"),
                                       {folder_id}, false, true));
}

// The term is bound as it stands, without simple_query, so full-text operators in it take effect.
// Ordering by rank puts the best matches first.
DbRows KnowledgeBaseManager::search_tag(const QString& field, const QString& search_term) const
{
    // A column name cannot be a bound parameter and has to be written into the SQL, so anything
    // but a plain identifier is refused before the text is built.
    if (!is_plain_identifier(field))
        throw DbError(QStringLiteral("search_tag: refused column name '%1'").arg(field), SQLITE_MISUSE);
    return *execute_query_(QStringLiteral("SELECT * FROM TagColorIndex WHERE %1 MATCH ? ORDER BY rank")
                               .arg(quoted_identifier(field)),
                           {search_term}, false, true);
}
