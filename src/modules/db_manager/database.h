#pragma once
// The older per-picture feature store: a fixed pool of connections to one
// database file, a wrapper that borrows one connection for its life and
// prepares the table, and the query class SQLiteSQLAL. Nothing in the
// application creates a store; the classes are kept for tools and tests.
//
// The store was an encrypted SQLite file. This build has no encrypting SQLite
// that can live beside the library database's SQLite in one process, so the
// pool keeps the key in its interface but writes a plain SQLite file.

#include "modules/db_manager/sqlite_connection.h"
#include "modules/settings/setting_manager.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A counting semaphore that refuses to rise above its bound.
class BoundedSemaphore {
public:
    explicit BoundedSemaphore(int value = 0) : value_(value), bound_(value) {}
    void acquire();
    // False (and no change) when the count is already at its bound.
    bool release();
    int value() const;
    int bound() const { return bound_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int value_;
    int bound_;
};

// Ownership: a pool is held through std::shared_ptr. Every wrapper holds the
// pool it borrowed from, and every page sequence the wrapper it reads
// through, so a pool lives until its last user is gone, whatever order the
// handles are dropped in.
class ConnPool {
public:
    // Opens max_conn connections at once. key is the store's encryption key;
    // see the note at the top of this header.
    ConnPool(const QString& db_name, int max_conn, const QString& key = QString());
    ~ConnPool();
    ConnPool(const ConnPool&) = delete;
    ConnPool& operator=(const ConnPool&) = delete;

    // A free connection, or null at once when none is free.
    std::unique_ptr<SqliteConnection> get_connection();
    // False for null; otherwise the connection goes back on the free list.
    bool release_connection(std::unique_ptr<SqliteConnection> conn);
    // Closes the free connections; lent ones stay with their borrowers.
    void destroy_pool();
    int get_free_conn() const;
    int max_conn() const { return MaxConn; }
    int semaphore_bound() const { return sem ? sem->bound() : 0; }
    const QString& db_name() const { return dbName; }

private:
    void init_conn();

    QString dbName;
    QString key_;
    int MaxConn;
    int FreeConn = 0;
    std::vector<std::unique_ptr<SqliteConnection>> connList;  // a stack: last given back, first lent
    mutable std::mutex lock;
    std::unique_ptr<BoundedSemaphore> sem;
};

// (code, detail) of a write: 1 committed; 0 an integrity constraint failed
// ("Operation failed due to data duplication: " + SQLite's message); -1 any
// other error with SQLite's message.
struct WriteResult {
    int code = 1;
    QString detail;
    bool ok() const { return code == 1; }
};

// (success, rows) of a read; error holds SQLite's message on failure.
struct ReadResult {
    bool ok = true;
    DbRows rows;
    QString error;
};

class ConnPoolRAII {
public:
    // Borrows a connection (raises DbError when the pool has none free, or
    // when table_name is not a plain identifier) and prepares the table. The
    // wrapper keeps the pool alive until it has given the connection back.
    ConnPoolRAII(const QString& table_name, std::shared_ptr<ConnPool> conn_pool);
    ~ConnPoolRAII();
    ConnPoolRAII(const ConnPoolRAII&) = delete;
    ConnPoolRAII& operator=(const ConnPoolRAII&) = delete;

    // Runs one statement and commits. With many, args holds parameter rows
    // (each a QVariantList). A failed write is rolled back.
    WriteResult execute(const QString& sql, const QVariantList& args = {}, bool many = false);
    ReadResult query(const QString& sql, const QVariantList& args = {});
    bool is_exist(const QString& table_name);
    // columns: column names separated by ", ".
    void ensure_index_exists(const QString& table_name, const QString& index_name, const QString& columns);
    void init_db();

    ConnPool& pool() const { return *poolRAII; }
    const QString& table_name() const { return table_name_; }

private:
    // Declared first, destroyed last: the connection goes back before the
    // pool handle is dropped.
    std::shared_ptr<ConnPool> poolRAII;
    std::unique_ptr<SqliteConnection> connRAII;
    std::mutex lock;
    QString table_name_;
};

// One step of a paged listing: pages until a step finds no rows or fails.
// Holds the wrapper it reads through (and so its pool) for its whole life.
class PageSequence {
public:
    PageSequence(std::shared_ptr<ConnPoolRAII> conn, QString sql, QVariantList args, int batch_size)
        : conn_(std::move(conn)), sql_(std::move(sql)), args_(std::move(args)), batch_size_(batch_size)
    {
    }
    std::optional<DbRows> next();

private:
    std::shared_ptr<ConnPoolRAII> conn_;
    QString sql_;
    QVariantList args_;
    int batch_size_;
    qint64 offset_ = 0;
    bool done_ = false;
};

class SQLiteSQLAL {
public:
    explicit SQLiteSQLAL(std::shared_ptr<ConnPool> _global_conn_pool,
                         const QString& _table_name = QStringLiteral("feature_table"));

    // Record keys: id, file_name, path, folder_path, image_info, main_body,
    // img_feature (all required; a missing one raises DbError).
    WriteResult add_data(const Json& data);
    WriteResult add_data_batch(const Json& data_list);
    WriteResult del_data_path(const QString& folder_path, const QString& path);
    WriteResult del_data_category(const QString& category);
    WriteResult del_data_ids(const std::vector<qint64>& ids);
    void del_data_paths_batch(const QStringList& paths, int batch_size = 999);
    WriteResult clear_feature_by_category(const QString& category);
    ReadResult select_path(qint64 id);
    DbRows select_paths(const std::vector<qint64>& ids, int batch_size = 1000);
    ReadResult select_feature(qint64 id);
    ReadResult select_category(const QString& category);
    ReadResult search_category();
    std::optional<DbRows> select_image_info(const QString& category);
    // An empty category counts the whole table; nullopt on failure.
    std::optional<qint64> count_category_data(const QString& category = QString());
    std::optional<qint64> count_category_data_feature_is_none(const QString& category = QString());
    std::optional<qint64> count_category_failure(const QString& category = QString());
    PageSequence get_data_in_batches(int batch_size, const QString& category = QString());
    PageSequence get_path_in_batches(int batch_size, const QString& category = QString());
    ReadResult like_search(const QString& name);
    void vacuum_database();
    void close();
    // Local time now, "%Y-%m-%d %H:%M:%S".
    static QString update();
    void print_database_data();
    void print_table_structure();
    void print_all_categories();

    const QString& table_name() const { return table_name_; }

private:
    QVariantList record_row(const Json& data) const;
    std::optional<qint64> count(const char* timer_name, const QString& condition, const QString& category);
    PageSequence pages(const char* column, int batch_size, const QString& category);

    QString table_name_;
    // Shared with the page sequences it hands out.
    std::shared_ptr<ConnPoolRAII> conn_pool;
};
