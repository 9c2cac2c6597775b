// Folder rows of the library database: job records, counts, the folder map,
// and removing a folder with everything it owns.

#include "modules/db_manager/database_client.h"
#include "modules/db_manager/folder_path.h"
#include "modules/db_manager/function_timer.h"
#include "modules/libs/log/logger.h"

#include <QByteArray>

#include <iostream>
#include <optional>
#include <string>

namespace {

// Containers are written by hand because dump() without indentation puts no space after "," and
// ":"; only keys and scalars go through dump(). The function calls itself for each member and
// appends to the same string, so {"a":[1,2]} comes out as {"a": [1, 2]}.
void write_json(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            write_json(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ", ";
            first = false;
            write_json(out, item);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

// Converts a column value for a job record. A count column that was never written is NULL and
// becomes JSON null, not 0, so "not counted yet" stays distinct from "none".
Json sql_to_json(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    default:
        return value.toString().toStdString();
    }
}

// The opposite direction, for values bound to a statement: booleans become 1 or 0, and an array or
// object is stored as its compact JSON text.
QVariant json_to_sql(const Json& value)
{
    if (value.is_null())
        return QVariant();
    if (value.is_boolean())
        return QVariant(static_cast<qint64>(value.get<bool>() ? 1 : 0));
    // is_number_integer() is also true for unsigned values, so this test has to come first to be
    // reached at all.
    if (value.is_number_unsigned())
        return QVariant(static_cast<qint64>(value.get<std::uint64_t>()));
    if (value.is_number_integer())
        return QVariant(static_cast<qint64>(value.get<std::int64_t>()));
    if (value.is_number_float())
        return QVariant(value.get<double>());
    if (value.is_string())
        return QVariant(QString::fromStdString(value.get<std::string>()));
    return QVariant(QString::fromStdString(value.dump()));
}

// The stored job record; a missing, unreadable or non-object record is logged
// and read as an empty record so that one bad row cannot hide every folder.
Json parse_folder_info(const QVariant& text, qint64 folder_id, const char* function)
{
    // Each failure below returns through this lambda: it logs the reason with the caller's name
    // and the folder, then yields an empty object, so callers can add members to the result
    // without checking it.
    const auto bad = [&](const QString& why) {
        logger().error(QStringLiteral("%1: folder %2 has an unusable folder_info (%3); read as empty")
                           .arg(QString::fromUtf8(function))
                           .arg(folder_id)
                           .arg(why));
        return Json::object();
    };
    if (!text.isValid() || text.isNull())
        return bad(QStringLiteral("null"));
    try {
        Json record = Json::parse(text.toString().toStdString());
        if (!record.is_object())
            return bad(QStringLiteral("not an object"));
        return record;
    } catch (const Json::exception& e) {
        return bad(QString::fromUtf8(e.what()));
    }
}

// The order is a contract: add_counts pairs name i with column i after the first, so each SELECT
// and each DbRow of counts must list them in this order.
const char* const kCounts[] = {"image_total", "inventory_image", "exception_image", "indexed_image"};

// Overwrites any counts already in the record. first_count_column is where image_total stands in
// the row: 2 for get_folder, whose row begins with folder_id and folder_path, so columns 2 to 5
// are read; 0 for a row of counts alone.
void add_counts(Json& record, const DbRow& row, int first_count_column)
{
    for (int i = 0; i < 4; ++i)
        record[kCounts[i]] = sql_to_json(row.value(first_count_column + i));
}

// The stored record's text with its four counts set to the row's: the record
// and the count columns never disagree (a rescan that pruned 300 stored
// files to 160 left 300 in the record). A stored text that is no record
// stays as it is.
QVariant record_text_with_counts(const QVariant& stored, const DbRow& counts)
{
    // A NULL record stays NULL; otherwise a folder without a job record would gain one made of
    // nothing but counts.
    if (!stored.isValid() || stored.isNull())
        return stored;
    try {
        Json record = Json::parse(stored.toString().toStdString());
        if (!record.is_object())
            return stored;
        add_counts(record, counts, 0);
        return QString::fromStdString(folder_info_json_text(record));
    } catch (const Json::exception&) {
        return stored;
    }
}

// Stores a new record for the row `key_column` = `key`, its counts taken
// from the row's columns in the same transaction.
void store_record_with_counts(SqliteConnection& conn, const char* key_column, const QVariant& key,
                              const Json& folder_info, const std::optional<QString>& new_path = std::nullopt)
{
    // The write lock is taken before the counts are read. Otherwise another process could commit
    // new counts between the read and the write, and the record would be stored with the old ones.
    conn.exec(QStringLiteral("BEGIN IMMEDIATE"));
    // A column name cannot be bound to a placeholder, so it is pasted into the SQL. Callers must
    // pass a fixed column name, as they do with "folder_id" and "folder_path"; the key itself is
    // bound.
    SqliteStatement read = conn.prepare(
        QStringLiteral("SELECT image_total, inventory_image, exception_image, indexed_image FROM FolderBase WHERE %1 = ?")
            .arg(QLatin1String(key_column)));
    read.bind_all({key});
    const DbRows rows = read.fetch_all();
    // An unknown folder is not an error: the empty transaction is ended and the caller is not told
    // that nothing was stored.
    if (rows.isEmpty()) {
        conn.exec(QStringLiteral("COMMIT"));
        return;
    }
    Json record = folder_info;
    // Only an object can take named members; a record of another kind is stored as it is, without
    // counts.
    if (record.is_object())
        add_counts(record, rows.first(), 0);
    const QString text = QString::fromStdString(folder_info_json_text(record));
    SqliteStatement write = conn.prepare(
        new_path ? QStringLiteral("UPDATE FolderBase SET folder_path = ?, folder_info = ? WHERE %1 = ?").arg(QLatin1String(key_column))
                 : QStringLiteral("UPDATE FolderBase SET folder_info = ? WHERE %1 = ?").arg(QLatin1String(key_column)));
    // The values follow the order of the placeholders in the statement chosen above: the path,
    // when there is a new one, then the text, and the key last for the WHERE clause.
    write.bind_all(new_path ? QVariantList{*new_path, text, key} : QVariantList{text, key});
    write.run();
    conn.exec(QStringLiteral("COMMIT"));
}

// Text for console output only: quotes inside a string are not escaped, so it cannot be used to
// build SQL. Bytes are shown in hex, so 01 FF prints as b'01ff'.
std::string value_text(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return "None";
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return v.toString().toStdString();
    case QMetaType::QByteArray:
        return "b'" + v.toByteArray().toHex().toStdString() + "'";
    default:
        return "'" + v.toString().toStdString() + "'";
    }
}

// Two rows print as [(1, 'a'), (2, None)], and an empty result as [].
std::string rows_text(const DbRows& rows)
{
    std::string out = "[";
    for (qsizetype r = 0; r < rows.size(); ++r) {
        if (r)
            out += ", ";
        out += '(';
        for (qsizetype c = 0; c < rows[r].size(); ++c) {
            if (c)
                out += ", ";
            out += value_text(rows[r][c]);
        }
        out += ')';
    }
    return out + "]";
}

}  // namespace

std::string folder_info_json_text(const Json& folder_info)
{
    std::string out;
    write_json(out, folder_info);
    return out;
}

// The count columns are not set here and stay NULL until update_folder_count_info writes them. It
// is a plain INSERT, so an identifier or path that is already present raises DbError instead of
// replacing the row.
void KnowledgeBaseManager::insert_folder(qint64 folder_id, const QString& folder_path, const Json& folder_info) const
{
    if (folder_path == QLatin1String(":") || folder_path == QLatin1String("\\") || folder_path == QLatin1String("/")
        || folder_path == QLatin1String("//"))
        return;
    execute_query_(QStringLiteral("INSERT INTO FolderBase (folder_id, folder_path, folder_info) VALUES (?, ?, ?)"),
                   {folder_id, folder_path, QString::fromStdString(folder_info_json_text(folder_info))}, true);
}

// The row is found by its identifier, so this is the way to change a folder's path. A path that
// another folder already holds breaks the UNIQUE rule and raises DbError.
void KnowledgeBaseManager::update_folder(qint64 folder_id, const QString& folder_path, const Json& folder_info) const
{
    SqliteConnection conn = connect();
    store_record_with_counts(conn, "folder_id", folder_id, folder_info, folder_path);
}

// The path is compared exactly as given; unlike get_folder_id, nothing resolves it first, so the
// caller must pass it in its stored form.
void KnowledgeBaseManager::update_folder_info(const Json& folder_info, const QString& folder_path) const
{
    SqliteConnection conn = connect();
    store_record_with_counts(conn, "folder_path", folder_path, folder_info);
}

void KnowledgeBaseManager::update_folder_count_info(const Json& progress_info) const
{
    // A missing key yields NULL, and that NULL is written: a progress map without "indexed_image"
    // clears that column and sets the record's member to null. Callers must therefore pass all
    // four counts each time.
    const auto member = [&](const char* key) {
        return progress_info.is_object() && progress_info.contains(key) ? json_to_sql(progress_info[key])
                                                                        : QVariant();
    };
    const DbRow counts{member("image_total"), member("inventory_image"), member("exception_image"),
                       member("indexed_image")};
    // Without a path this is NULL, and "folder_path = NULL" matches no row in SQL, so the call
    // then changes nothing.
    const QVariant path = member("folder_path");
    SqliteConnection conn = connect();
    // Locks before reading the record, so that a job record stored by another process in the
    // meantime is not overwritten with the older text.
    conn.exec(QStringLiteral("BEGIN IMMEDIATE"));
    SqliteStatement read = conn.prepare(QStringLiteral("SELECT folder_info FROM FolderBase WHERE folder_path = ?"));
    read.bind_all({path});
    const DbRows rows = read.fetch_all();
    if (!rows.isEmpty()) {
        SqliteStatement write = conn.prepare(
            QStringLiteral("UPDATE FolderBase SET image_total = ?, inventory_image = ?, exception_image = ?, "
                           "indexed_image = ?, folder_info = ? WHERE folder_path = ?"));
        // The list must match the six placeholders: four counts, the record, the path. The same
        // counts go into the columns and into the record text, which keeps the two equal.
        write.bind_all(counts + DbRow{record_text_with_counts(rows.first().value(0), counts), path});
        write.run();
    }
    conn.exec(QStringLiteral("COMMIT"));
}

Json KnowledgeBaseManager::get_folder(const QString& folder_path) const
{
    const DbRows rows =
        *execute_query_(QStringLiteral("SELECT folder_id, folder_path, image_total, inventory_image, exception_image, "
                                       "indexed_image, folder_info FROM FolderBase WHERE folder_path = ?"),
                        {folder_path}, false, true);
    std::cout << "get_folder " << rows_text(rows) << std::endl;
    Json record = Json::object();
    if (rows.isEmpty())
        return record;
    const DbRow& row = rows.first();
    const qint64 id = row[0].toLongLong();
    Json info = parse_folder_info(row[6], id, "get_folder");
    // The columns win over whatever counts the stored text holds, and a record that was read as
    // empty still gets all four.
    add_counts(info, row, 2);
    record["folder_id"] = id;
    record["folder_path"] = row[1].toString().toStdString();
    record["folder_info"] = std::move(info);
    return record;
}

Json KnowledgeBaseManager::get_folder_data(const Json& folder_id) const
{
    qint64 id = 0;
    if (folder_id.is_number_integer()) {
        id = folder_id.get<qint64>();
    } else {
        bool ok = false;
        // Text is trimmed and must be a whole number: " 42 " gives 42, while "42a" and "" leave ok
        // false and raise. Booleans, fractions and null never set ok, so they raise too.
        if (folder_id.is_string())
            id = QString::fromStdString(folder_id.get<std::string>()).trimmed().toLongLong(&ok);
        if (!ok)
            throw DbError(QStringLiteral("get_folder_data: not a folder identifier: %1")
                              .arg(QString::fromStdString(folder_id.dump())),
                          SQLITE_MISMATCH);
    }
    const DbRows rows = *execute_query_(
        QStringLiteral("SELECT folder_id, folder_path, folder_info FROM FolderBase WHERE folder_id = ?"), {id}, false,
        true);
    std::cout << "get_folder_data " << rows_text(rows) << std::endl;
    Json record = Json::object();
    if (rows.isEmpty())
        return record;
    const DbRow& row = rows.first();
    record["folder_id"] = row[0].toLongLong();
    record["folder_path"] = row[1].toString().toStdString();
    // The counts here are those inside the stored record; the count columns are not read, unlike
    // in get_folder.
    record["folder_info"] = parse_folder_info(row[2], row[0].toLongLong(), "get_folder_data");
    return record;
}

Json KnowledgeBaseManager::get_all_folder() const
{
    FunctionTimer timer("get_all_folder");
    // Column order of FolderBase: folder_id, folder_path, four counts, folder_info.
    const DbRows rows = *execute_query_(QStringLiteral("SELECT * FROM FolderBase"), {}, false, true);
    Json folders = Json::object();
    if (rows.isEmpty())
        return folders;
    Json paths = Json::array();
    for (const DbRow& row : rows) {
        const qint64 id = row.value(0).toLongLong();
        const std::string path = row.value(1).toString().toStdString();
        Json info = parse_folder_info(row.value(6), id, "get_all_folder");
        add_counts(info, row, 2);
        // Both entries share one map, so folder 7 at D:/pics appears under "7" and under
        // "D:/pics". This entry copies info and the next one moves it, so their order must not be
        // swapped.
        folders[std::to_string(id)] = Json{{"folder_path", path}, {"folder_info", info}};
        folders[path] = Json{{"folder_id", id}, {"folder_info", std::move(info)}};
        paths.push_back(path);
    }
    folders["quenra_folder_list"] = std::move(paths);
    return folders;
}

std::optional<qint64> KnowledgeBaseManager::get_folder_id(const QString& folder_path) const
{
    const DbRows rows = *execute_query_(QStringLiteral("select folder_id from FolderBase where folder_path=?"),
                                        {resolve_folder_path(folder_path)}, false, true);
    if (rows.isEmpty() || rows.first().isEmpty())
        return std::nullopt;
    return rows.first().first().toLongLong();
}

// The path must be in its stored form. An unknown path deletes nothing but still compacts the
// file. An error from the DELETE itself reaches the caller; only one from the compaction is
// caught.
void KnowledgeBaseManager::del_folder(const QString& folder_path) const
{
    FunctionTimer timer("del_folder");
    // Foreign keys are on for every connection, so the cascade takes the
    // folder's files and content rows, and their triggers the full-text rows.
    execute_query_(QStringLiteral("delete from FolderBase where folder_path=?"), {folder_path}, true);
    try {
        vacuum_database();
    } catch (const DbError& e) {
        // The deletion is committed; a busy or failing compaction only leaves
        // free pages in the file until the next one.
        logger().error(QStringLiteral("del_folder: VACUUM failed: %1").arg(e.message()));
    }
}

void KnowledgeBaseManager::vacuum_database() const
{
    // SQLite refuses VACUUM inside a transaction, so this relies on is_row_changing not counting
    // it as row-changing; otherwise execute_query_ would send BEGIN first.
    execute_query_(QStringLiteral("VACUUM;"), {}, true);
}

void KnowledgeBaseManager::check_integrity() const
{
    const DbRows rows = *execute_query_(QStringLiteral("PRAGMA integrity_check;"), {}, false, true);
    if (!rows.isEmpty() && !rows.first().isEmpty() && rows.first().first().toString() == QLatin1String("ok"))
        std::cout << "Database integrity check passed." << std::endl;
    else
        std::cout << "Database integrity check failed: " << (rows.isEmpty() ? "" : rows_text({rows.first()}))
                  << std::endl;
}

void KnowledgeBaseManager::print_table_structure() const
{
    const DbRows rows = *execute_query_(QStringLiteral("PRAGMA table_info(FileNameIndex)"), {}, false, true);
    // table_info gives one row per column. With two or more, the fields of the second are printed
    // line by line; FileNameIndex declares only file_name, and a single row is printed whole by
    // the other branch.
    if (rows.size() >= 2 && !rows[0].isEmpty() && !rows[1].isEmpty()) {
        for (const QVariant& field : rows[1])
            std::cout << value_text(field) << std::endl;
    } else {
        std::cout << "FileNameIndex columns: " << rows_text(rows) << std::endl;
    }
}

void KnowledgeBaseManager::print_all_categories() const
{
    // The index keeps no copy of the names: FTS5 fetches them from FileBase by rowid. Every name
    // is loaded into memory before printing, which is heavy on a large library.
    const DbRows rows = *execute_query_(QStringLiteral("SELECT * FROM FileNameIndex"), {}, false, true);
    std::cout << rows_text(rows) << std::endl;
}
