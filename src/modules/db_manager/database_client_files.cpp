// File rows of the library database: the batch insert of the save process and
// the removal of a file that is about to be indexed again.

#include "modules/db_manager/database_client.h"
#include "modules/libs/log/logger.h"

#include <QStringList>

void KnowledgeBaseManager::add_data_batch(const Json& data_list) const
{
    if (!data_list.is_array())
        throw DbError(QStringLiteral("add_data_batch: the batch is not a list of records"), SQLITE_MISMATCH);
    std::vector<FileRecord> records;
    records.reserve(data_list.size());
    // Every record is read before the database is touched, so a bad record
    // fails the batch with nothing written.
    for (const Json& record : data_list)
        records.push_back(file_record_from_json(record));
    add_data_batch(records);
}

void KnowledgeBaseManager::add_data_batch(const std::vector<FileRecord>& records) const
{
    SqliteConnection conn = connect();
    try {
        // IMMEDIATE: take the write lock up front, under the busy wait. A deferred
        // transaction that has already read would fail at once on a held lock.
        conn.exec(QStringLiteral("BEGIN IMMEDIATE TRANSACTION;"));
        // File rows first: the content rows refer to them.
        SqliteStatement files = conn.prepare(QStringLiteral(
            "INSERT INTO FileBase (file_id, folder_id, file_name, file_path, frame_second, file_info, status, width, "
            "height) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        const auto opt = [](const auto& v) { return v ? QVariant(*v) : QVariant(); };
        for (const FileRecord& r : records) {
            if (r.del_key)
                continue;
            files.bind_all({r.file_id, r.folder_id, r.file_name, r.file_path_split, opt(r.frame_second),
                            opt(r.file_info), opt(r.status), opt(r.width), opt(r.height)});
            files.run();
            files.reset();
        }
        SqliteStatement tags =
            conn.prepare(QStringLiteral("INSERT INTO TagContent (file_id, folder_id, tag) VALUES (?, ?, ?)"));
        for (const FileRecord& r : records) {
            if (r.del_key || r.tag.isEmpty())
                continue;
            tags.bind_all({r.file_id, r.folder_id, r.tag});
            tags.run();
            tags.reset();
        }
        SqliteStatement colors = conn.prepare(
            QStringLiteral("INSERT INTO ColorContent (file_id, folder_id, color_data) VALUES (?, ?, ?)"));
        for (const FileRecord& r : records) {
            if (r.del_key || !r.color_lab_matrix)
                continue;
            colors.bind_all({r.file_id, r.folder_id, encode_color_matrix(*r.color_lab_matrix)});
            colors.run();
            colors.reset();
        }
        SqliteStatement texts = conn.prepare(
            QStringLiteral("INSERT INTO TextContent (file_id, folder_id, text_content) VALUES (?, ?, ?)"));
        for (const FileRecord& r : records) {
            if (r.del_key)
                continue;
            if (!r.ocr_texts.empty()) {
                QStringList pieces(r.ocr_texts.begin(), r.ocr_texts.end());
                texts.bind_all({r.file_id, r.folder_id, pieces.join(QLatin1Char(' '))});
                texts.run();
                texts.reset();
            }
            if (!r.text_content.isEmpty()) {
                texts.bind_all({r.file_id, r.folder_id, r.text_content});
                texts.run();
                texts.reset();
            }
        }
        conn.exec(QStringLiteral("COMMIT;"));
    } catch (const DbError& e) {
        if (conn.in_transaction()) {
            try {
                conn.exec(QStringLiteral("ROLLBACK;"));
            } catch (const DbError&) {
                // Closing the connection rolls back what is left.
            }
        }
        logger().error(QStringLiteral("add_data_batch: Error inserting file: %1").arg(e.message()));
        throw;
    }
}

void KnowledgeBaseManager::del_data_path(qint64 folder_id, const QString& file_path) const
{
    execute_query_(QStringLiteral("DELETE FROM FileBase WHERE folder_id = ? AND file_path = ?"),
                   {folder_id, file_path}, true);
}
