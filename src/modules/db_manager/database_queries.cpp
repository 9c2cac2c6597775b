// Query class of the legacy feature store.

#include "modules/db_manager/database.h"
#include "modules/db_manager/folder_path.h"
#include "modules/db_manager/function_timer.h"

#include <QDateTime>

#include <algorithm>
#include <iterator>
#include <iostream>

namespace {

// Turns one JSON value into the QVariant bound for a column. Null becomes an invalid QVariant,
// true becomes 1, and an array or object falls through to the last line and is kept as its JSON
// text, so {"w":640} is stored as that very string.
QVariant json_value(const Json& v)
{
    if (v.is_null())
        return QVariant();
    if (v.is_binary())
        return QVariant(QByteArray(reinterpret_cast<const char*>(v.get_binary().data()),
                                   static_cast<qsizetype>(v.get_binary().size())));
    if (v.is_boolean())
        return QVariant(static_cast<qint64>(v.get<bool>()));
    // Unsigned is tested before integer because is_number_integer is also true for unsigned values
    // and would send them down the signed branch.
    if (v.is_number_unsigned())
        return QVariant(static_cast<qint64>(v.get<std::uint64_t>()));
    if (v.is_number_integer())
        return QVariant(static_cast<qint64>(v.get<std::int64_t>()));
    if (v.is_number_float())
        return QVariant(v.get<double>());
    if (v.is_string())
        return QVariant(QString::fromStdString(v.get<std::string>()));
    return QVariant(QString::fromStdString(v.dump()));
}

// Shows one cell for print_row: a missing value as None, text in single quotes, and a blob by its
// size alone, so a feature of 2048 bytes prints as <2048 bytes> rather than raw data.
QString value_text(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return QStringLiteral("None");
    if (v.typeId() == QMetaType::QByteArray)
        return QStringLiteral("<%1 bytes>").arg(v.toByteArray().size());
    if (v.typeId() == QMetaType::QString)
        return QLatin1Char('\'') + v.toString() + QLatin1Char('\'');
    return v.toString();
}

void print_row(const DbRow& row)
{
    QStringList cells;
    for (const QVariant& v : row)
        cells.append(value_text(v));
    std::cout << "(" << cells.join(QStringLiteral(", ")).toStdString() << ")" << std::endl;
}

// Guards the calls that must act on one named folder. An empty name is refused first, because
// resolve_folder_path reports no error for it and a bulk delete or update would go ahead with
// whatever came back. In count and pages an empty category means the whole table, so they do not
// use this check.
QString require_folder(const QString& category, const char* operation)
{
    if (category.isEmpty())
        throw DbError(QStringLiteral("%1: a folder is required").arg(QString::fromUtf8(operation)), SQLITE_MISUSE);
    return resolve_folder_path(category);
}

// Identifiers are integers and go into the statement as decimal numbers, so a
// long list meets no limit on bound parameters.
template <typename It>
QString decimal_list(It begin, It end)
{
    // {3, 7, 12} gives 3,7,12. An empty range gives an empty string, and SQLite accepts the
    // resulting IN () as a list that matches no row.
    QStringList numbers;
    numbers.reserve(static_cast<qsizetype>(std::distance(begin, end)));
    for (It it = begin; it != end; ++it)
        numbers.append(QString::number(*it));
    return numbers.join(QStringLiteral(","));
}

// Marks for an IN list over text, which is bound rather than written into the statement; n = 3
// gives ?, ?, ?. SQLite's limit on bound parameters applies here, so callers keep n small by
// batching.
QString placeholders(qsizetype n)
{
    QStringList marks;
    marks.reserve(n);
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QStringLiteral(", "));
}

}  // namespace

// Runs one query per call and returns its rows, or nullopt at the end. With a batch size of 100
// the offsets are 0, 100, 200 and so on; a short last page is still returned, and the call after
// it finds no rows and ends the sequence. Since each page is a fresh query, rows added or removed
// between calls shift the page borders.
std::optional<DbRows> PageSequence::next()
{
    if (done_)
        return std::nullopt;
    // Works on a copy so that args_ keeps only the filter values. Limit and offset go last, in the
    // order of the closing LIMIT ? OFFSET ? that pages() writes.
    QVariantList args = args_;
    args << QVariant(static_cast<qint64>(batch_size_)) << QVariant(offset_);
    const ReadResult r = conn_->query(sql_, args);
    // A failed query ends the sequence just as an empty page does, so a caller cannot tell the two
    // apart. done_ then keeps later calls from querying again.
    if (!r.ok || r.rows.isEmpty()) {
        done_ = true;
        return std::nullopt;
    }
    offset_ += batch_size_;
    return r.rows;
}

SQLiteSQLAL::SQLiteSQLAL(std::shared_ptr<ConnPool> _global_conn_pool, const QString& _table_name)
    : table_name_(_table_name), conn_pool(std::make_shared<ConnPoolRAII>(_table_name, std::move(_global_conn_pool)))
{
    std::cout << "sqlite 启动" << std::endl;
}

// Writes nothing to the database: it only formats the current local time, which record_row stores
// in the updates column.
QString SQLiteSQLAL::update()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Checks a record and lays out its values in the column order of kInsert. The two lists must
// change together, since the values are bound by position. Throws DbError before anything is
// written if the record is malformed.
QVariantList SQLiteSQLAL::record_row(const Json& data) const
{
    static const char* const kKeys[] = {"id", "file_name", "path", "folder_path", "image_info", "main_body",
                                        "img_feature"};
    if (!data.is_object())
        throw DbError(QStringLiteral("add_data: a record is not a map"), SQLITE_MISMATCH);
    // Every key must be present, though its value may be null, except for folder_path, which must
    // be text. The check also has to precede the lookups below, because operator[] on a const Json
    // requires the key to exist.
    for (const char* key : kKeys) {
        if (!data.contains(key))
            throw DbError(QStringLiteral("add_data: record lacks '%1'").arg(QString::fromUtf8(key)), SQLITE_MISMATCH);
    }
    const Json& folder = data["folder_path"];
    // Resolving a missing folder would file the row under the working folder.
    if (!folder.is_string())
        throw DbError(QStringLiteral("add_data: record 'folder_path' is not text"), SQLITE_MISMATCH);
    const QString category = resolve_folder_path(QString::fromStdString(folder.get<std::string>()));
    return {json_value(data["id"]),         json_value(data["file_name"]), json_value(data["path"]),
            category,                       json_value(data["image_info"]), json_value(data["main_body"]),
            update(),                       json_value(data["img_feature"])};
}

namespace {
const QString kInsert = QStringLiteral(
    "INSERT INTO feature_table (id, file_name, path, category, image_info, main_body, updates, img_feature) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
}

WriteResult SQLiteSQLAL::add_data(const Json& data)
{
    return conn_pool->execute(kInsert, record_row(data));
}

// Converts the whole list before executing anything, so one malformed record throws and none of
// the batch is sent.
WriteResult SQLiteSQLAL::add_data_batch(const Json& data_list)
{
    if (!data_list.is_array())
        throw DbError(QStringLiteral("add_data_batch: the batch is not a list of records"), SQLITE_MISMATCH);
    QVariantList rows;
    // The QVariant wrapper keeps each record as one nested element. Appending the bare list would
    // pick QList's list overload and splice the eight values into one flat list.
    for (const Json& data : data_list)
        rows.append(QVariant(record_row(data)));
    // An empty batch counts as success: code 1 is the value del_data_paths_batch also tests for.
    if (rows.isEmpty())
        return WriteResult{1, {}};
    return conn_pool->execute(kInsert, rows, true);
}

// Both values are compared as given. folder_path is not resolved here, so it must already have the
// form in which record_row stored the category.
WriteResult SQLiteSQLAL::del_data_path(const QString& folder_path, const QString& path)
{
    FunctionTimer timer("del_data_path");
    return conn_pool->execute(QStringLiteral("DELETE FROM feature_table WHERE category = ? AND path = ?"),
                              {folder_path, path});
}

WriteResult SQLiteSQLAL::del_data_category(const QString& category)
{
    FunctionTimer timer("del_data_category");
    const QString folder = require_folder(category, "del_data_category");
    // The result is kept before the vacuum, so the caller learns about the delete and a failed
    // vacuum is only printed. Deleting leaves free pages inside the database file; VACUUM rebuilds
    // it without them.
    const WriteResult r = conn_pool->execute(QStringLiteral("DELETE FROM feature_table WHERE category = ?"), {folder});
    vacuum_database();
    return r;
}

WriteResult SQLiteSQLAL::del_data_ids(const std::vector<qint64>& ids)
{
    FunctionTimer timer("del_data_ids");
    return conn_pool->execute(
        QStringLiteral("DELETE FROM feature_table WHERE id IN (%1)").arg(decimal_list(ids.begin(), ids.end())));
}

// Deletes by path alone, whatever the category. Each batch is a separate statement, and a failed
// one is printed while the loop goes on, so some batches may be gone and others not. Nothing is
// reported to the caller.
void SQLiteSQLAL::del_data_paths_batch(const QStringList& paths, int batch_size)
{
    FunctionTimer timer("del_data_paths_batch");
    if (batch_size <= 0)
        throw DbError(QStringLiteral("del_data_paths_batch: batch size must be positive"), SQLITE_RANGE);
    // Five paths with a batch size of 2 start at 0, 2 and 4; mid() shortens the last batch to one
    // path. A size of 0 would never advance, hence the check above.
    for (qsizetype i = 0; i < paths.size(); i += batch_size) {
        const QStringList batch = paths.mid(i, batch_size);
        QVariantList args;
        for (const QString& p : batch)
            args.append(p);
        const WriteResult r = conn_pool->execute(
            QStringLiteral("DELETE FROM feature_table WHERE path IN (%1)").arg(placeholders(batch.size())), args);
        if (r.code == 1)
            std::cout << "Successfully deleted batch starting at index " << i << std::endl;
        else
            std::cout << "Error deleting batch starting at index " << i << ": " << r.detail.toStdString() << std::endl;
    }
    // Runs once after the last batch, since every vacuum rewrites the whole database.
    vacuum_database();
}

// Keeps the rows and only empties img_feature, after which count_category_data_feature_is_none
// counts them.
WriteResult SQLiteSQLAL::clear_feature_by_category(const QString& category)
{
    FunctionTimer timer("clear_feature_by_category");
    const QString folder = require_folder(category, "clear_feature_by_category");
    const WriteResult r =
        conn_pool->execute(QStringLiteral("UPDATE feature_table SET img_feature = NULL WHERE category = ?"), {folder});
    vacuum_database();
    return r;
}

ReadResult SQLiteSQLAL::select_path(qint64 id)
{
    return conn_pool->query(QStringLiteral("SELECT path, main_body FROM feature_table WHERE id = ?"), {id});
}

// Looks up ids in batches and joins the rows. Match rows to ids by the first column, not by
// position: unknown ids yield no row, the order inside a batch is SQLite's, and an id repeated in
// two batches comes back twice. A failed batch is printed and left out.
DbRows SQLiteSQLAL::select_paths(const std::vector<qint64>& ids, int batch_size)
{
    if (batch_size <= 0)
        throw DbError(QStringLiteral("select_paths: batch size must be positive"), SQLITE_RANGE);
    DbRows result;
    const std::size_t step = static_cast<std::size_t>(batch_size);
    for (std::size_t i = 0; i < ids.size(); i += step) {
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(i);
        // The end is capped at ids.size(): with 5 ids and a step of 2, the last range is 4 to 5
        // instead of 4 to 6.
        const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + step));
        const ReadResult r = conn_pool->query(
            QStringLiteral("SELECT id, path, main_body, category FROM feature_table WHERE id IN (%1)")
                .arg(decimal_list(first, last)));
        if (r.ok)
            result += r.rows;
        else
            std::cout << "查询失败: " << r.error.toStdString() << std::endl;
    }
    return result;
}

ReadResult SQLiteSQLAL::select_feature(qint64 id)
{
    return conn_pool->query(QStringLiteral("SELECT path, img_feature FROM feature_table WHERE id = ?"), {id});
}

ReadResult SQLiteSQLAL::select_category(const QString& category)
{
    const QString folder = require_folder(category, "select_category");
    return conn_pool->query(QStringLiteral("SELECT id, path FROM feature_table WHERE category = ?"), {folder});
}

ReadResult SQLiteSQLAL::search_category()
{
    return conn_pool->query(
        QStringLiteral("SELECT category AS count FROM feature_table GROUP BY category ORDER BY count DESC"));
}

// nullopt means the query failed; a folder without matching rows gives an empty list.
std::optional<DbRows> SQLiteSQLAL::select_image_info(const QString& category)
{
    FunctionTimer timer("select_image_info");
    const QString folder = require_folder(category, "select_image_info");
    const ReadResult r = conn_pool->query(
        QStringLiteral("SELECT file_name, path, image_info FROM feature_table WHERE category = ? AND image_info IS NOT NULL"),
        {folder});
    if (!r.ok)
        return std::nullopt;
    return r.rows;
}

// Shared body of the count methods. The condition becomes part of the SQL text, so it must be a
// fixed fragment without ? marks; the category is bound. A category plus "img_feature IS NULL"
// gives WHERE category = ? AND img_feature IS NULL. An empty category counts the whole table, and
// nullopt means failure, as opposed to a count of 0.
std::optional<qint64> SQLiteSQLAL::count(const char* timer_name, const QString& condition, const QString& category)
{
    FunctionTimer timer(timer_name);
    QString sql = QStringLiteral("SELECT COUNT(*) FROM feature_table");
    QVariantList args;
    QStringList where;
    if (!category.isEmpty()) {
        where.append(QStringLiteral("category = ?"));
        args.append(resolve_folder_path(category));
    }
    if (!condition.isEmpty())
        where.append(condition);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    const ReadResult r = conn_pool->query(sql, args);
    if (!r.ok || r.rows.isEmpty() || r.rows.first().isEmpty())
        return std::nullopt;
    return r.rows.first().first().toLongLong();
}

std::optional<qint64> SQLiteSQLAL::count_category_data(const QString& category)
{
    return count("count_category_data", QString(), category);
}

std::optional<qint64> SQLiteSQLAL::count_category_data_feature_is_none(const QString& category)
{
    return count("count_category_data_feature_is_none", QStringLiteral("img_feature IS NULL"), category);
}

// Counts the rows whose image_info is set, the same filter select_image_info uses.
std::optional<qint64> SQLiteSQLAL::count_category_failure(const QString& category)
{
    return count("count_category_failure", QStringLiteral("image_info IS NOT NULL"), category);
}

// Prepares the paged SELECT without running it; the reading happens in PageSequence::next(). The
// column name is written into the text because SQL cannot bind identifiers, so it must be a fixed
// name. A batch size of 0 is allowed and ends the sequence at its first page.
PageSequence SQLiteSQLAL::pages(const char* column, int batch_size, const QString& category)
{
    // A negative LIMIT reads every row and the offset would walk backwards,
    // so the sequence would never end.
    if (batch_size < 0)
        throw DbError(QStringLiteral("%1: batch size must not be negative")
                          .arg(QLatin1String(qstrcmp(column, "id") == 0 ? "get_data_in_batches" : "get_path_in_batches")),
                      SQLITE_RANGE);
    QString sql = QStringLiteral("SELECT %1 FROM feature_table").arg(QString::fromUtf8(column));
    QVariantList args;
    if (!category.isEmpty()) {
        sql += QStringLiteral(" WHERE category = ?");
        args.append(resolve_folder_path(category));
    }
    sql += QStringLiteral(" LIMIT ? OFFSET ?");
    return PageSequence(conn_pool, sql, args, batch_size);
}

PageSequence SQLiteSQLAL::get_data_in_batches(int batch_size, const QString& category)
{
    // Times only the building of the sequence, not the reading of its pages.
    FunctionTimer timer("get_data_in_batches");
    return pages("id", batch_size, category);
}

PageSequence SQLiteSQLAL::get_path_in_batches(int batch_size, const QString& category)
{
    FunctionTimer timer("get_path_in_batches");
    return pages("path", batch_size, category);
}

// Finds name anywhere in the file name: cat is bound as %cat%. An empty name matches every row
// that has a file name, and % or _ inside name act as wildcards.
ReadResult SQLiteSQLAL::like_search(const QString& name)
{
    FunctionTimer timer("like_search");
    return conn_pool->query(QStringLiteral("SELECT path, category FROM feature_table WHERE file_name LIKE ?"),
                            {QLatin1Char('%') + name + QLatin1Char('%')});
}

// VACUUM cannot run inside an open transaction, so it is issued as a statement of its own after
// the write. Failure is printed, not thrown.
void SQLiteSQLAL::vacuum_database()
{
    const ReadResult r = conn_pool->query(QStringLiteral("VACUUM;"));
    if (r.ok)
        std::cout << "Database vacuumed successfully." << std::endl;
    else
        std::cout << "Failed to vacuum database: " << r.error.toStdString() << std::endl;
}

void SQLiteSQLAL::close()
{
    conn_pool->pool().destroy_pool();
    std::cout << "数据库已关闭" << std::endl;
}

// Loads the whole table, feature blobs included, into memory before printing the first row.
void SQLiteSQLAL::print_database_data()
{
    const ReadResult r = conn_pool->query(QStringLiteral("SELECT * FROM feature_table "));
    if (r.ok)
        for (const DbRow& row : r.rows)
            print_row(row);
}

void SQLiteSQLAL::print_table_structure()
{
    const ReadResult r = conn_pool->query(QStringLiteral("PRAGMA table_info(feature_table)"));
    if (r.ok)
        for (const DbRow& row : r.rows)
            print_row(row);
}

void SQLiteSQLAL::print_all_categories()
{
    const ReadResult r = conn_pool->query(QStringLiteral("SELECT DISTINCT category FROM feature_table"));
    if (!r.ok || r.rows.isEmpty()) {
        std::cout << "No categories found or query failed." << std::endl;
        return;
    }
    std::cout << "All Categories:" << std::endl;
    for (const DbRow& row : r.rows)
        std::cout << row.value(0).toString().toStdString() << std::endl;
}
