// Connection pool and pool wrapper of the legacy feature store.

#include "modules/db_manager/database.h"
#include "modules/db_manager/function_timer.h"
#include "modules/db_manager/sql_identifier.h"

#include <iostream>

namespace {

// Kept from the store's first version: a per-category row counter. The text
// is handed over as one statement list and names a table the store never
// had, so it is refused and creates nothing; nothing reads category_counter.
const char* const kCounterScript = R"(
CREATE TABLE IF NOT EXISTS category_counter (
    category VARCHAR(500) PRIMARY KEY,
    total_records INTEGER DEFAULT 0,
    records_with_image_info INTEGER DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS insert_category_counter AFTER INSERT ON main_table
BEGIN
    INSERT OR IGNORE INTO category_counter (category, total_records, records_with_image_info)
        VALUES (NEW.category, 0, 0);
    UPDATE category_counter SET total_records = total_records + 1,
        records_with_image_info = records_with_image_info
            + (CASE WHEN NEW.image_info IS NOT NULL AND NEW.image_info != '' THEN 1 ELSE 0 END)
        WHERE category = NEW.category;
END;
CREATE TRIGGER IF NOT EXISTS update_category_counter AFTER UPDATE OF category, image_info ON main_table
BEGIN
    UPDATE category_counter SET total_records = total_records - 1,
        records_with_image_info = records_with_image_info
            - (CASE WHEN OLD.image_info IS NOT NULL AND OLD.image_info != '' THEN 1 ELSE 0 END)
        WHERE category = OLD.category;
    DELETE FROM category_counter WHERE category = OLD.category AND total_records <= 0;
    INSERT OR IGNORE INTO category_counter (category, total_records, records_with_image_info)
        VALUES (NEW.category, 0, 0);
    UPDATE category_counter SET total_records = total_records + 1,
        records_with_image_info = records_with_image_info
            + (CASE WHEN NEW.image_info IS NOT NULL AND NEW.image_info != '' THEN 1 ELSE 0 END)
        WHERE category = NEW.category;
END;
CREATE TRIGGER IF NOT EXISTS delete_category_counter AFTER DELETE ON main_table
BEGIN
    UPDATE category_counter SET total_records = total_records - 1,
        records_with_image_info = records_with_image_info
            - (CASE WHEN OLD.image_info IS NOT NULL AND OLD.image_info != '' THEN 1 ELSE 0 END)
        WHERE category = OLD.category;
    DELETE FROM category_counter WHERE category = OLD.category AND total_records <= 0;
END;
)";

// Opens one store connection. An encrypting build would apply the key here;
// with the plain SQLite of this build the key is accepted and not used.
std::unique_ptr<SqliteConnection> open_store_connection(const QString& path, const QString& /*key*/)
{
    // These options apply to each connection of the pool. The table that init_db creates declares
    // no foreign keys, so their enforcement stays off.
    SqliteConnection::Options options;
    options.simple_fts = false;
    options.foreign_keys = false;
    options.full_mutex = true;  // lent to whichever thread borrows it
    return std::make_unique<SqliteConnection>(SqliteConnection::open(path, options));
}

}  // namespace

// ---- BoundedSemaphore ----------------------------------------------------------

void BoundedSemaphore::acquire()
{
    std::unique_lock guard(mutex_);
    // The condition is tested again after each wake-up, so a spurious one, or a token already
    // taken by another thread, sends the caller back to waiting.
    cv_.wait(guard, [this] { return value_ > 0; });
    --value_;
}

// Adds a token unless the count is already at its bound, in which case it returns false and
// changes nothing. With a bound of 3 and a value of 3, the value stays 3.
bool BoundedSemaphore::release()
{
    {
        std::lock_guard guard(mutex_);
        if (value_ >= bound_)
            return false;
        ++value_;
    }
    // Notifying after the mutex is released spares the woken thread from blocking on it at once.
    cv_.notify_one();
    return true;
}

// A snapshot: other threads may change the count as soon as the lock is released.
int BoundedSemaphore::value() const
{
    std::lock_guard guard(mutex_);
    return value_;
}

// ---- ConnPool ------------------------------------------------------------------

ConnPool::ConnPool(const QString& db_name, int max_conn, const QString& key)
    : dbName(db_name), key_(key), MaxConn(max_conn)
{
    init_conn();
}

ConnPool::~ConnPool()
{
    destroy_pool();
}

// Opens up to MaxConn connections. One that fails is logged and skipped, so the pool may end up
// smaller than requested, or even empty, without the constructor throwing a DbError.
void ConnPool::init_conn()
{
    for (int i = 0; i < MaxConn; ++i) {
        try {
            connList.push_back(open_store_connection(dbName, key_));
            ++FreeConn;
        } catch (const DbError& e) {
            std::cout << "Get Sqlite Connection Failed: " << i << " " << e.what() << std::endl;
        }
    }
    // Built after the loop because the count of opened connections is both its starting value and
    // its bound. If 10 were requested and 3 failed, both are 7, and MaxConn is lowered to 7 as
    // well.
    sem = std::make_unique<BoundedSemaphore>(FreeConn);
    MaxConn = FreeConn;
}

// Hands ownership of a connection to the caller, or null if none is free. The semaphore is taken
// without holding the list lock, since release_connection needs that lock before it can add a
// token. The list may change between the two locked sections, so it is checked again.
std::unique_ptr<SqliteConnection> ConnPool::get_connection()
{
    {
        // The caller does not wait when nothing is free.
        std::lock_guard guard(lock);
        if (connList.empty())
            return nullptr;
    }
    sem->acquire();
    std::lock_guard guard(lock);
    // The token goes back because no connection was taken for it; another waiting thread can then
    // wake and leave the same way.
    if (connList.empty()) {
        // destroy_pool emptied the list while we waited.
        sem->release();
        return nullptr;
    }
    // Taken from the back, so the connection returned last is lent out first. FreeConn changes
    // together with the list under the lock and so equals its size.
    std::unique_ptr<SqliteConnection> conn = std::move(connList.back());
    connList.pop_back();
    --FreeConn;
    return conn;
}

// Takes ownership back. Null is refused with false; any other connection goes into the list and
// gives true, even when the semaphore is already at its bound and only the message is printed.
bool ConnPool::release_connection(std::unique_ptr<SqliteConnection> conn)
{
    if (!conn)
        return false;
    {
        std::lock_guard guard(lock);
        connList.push_back(std::move(conn));
        ++FreeConn;
    }
    // Comes after the connection is in the list, so a thread woken by this token finds something
    // to take.
    if (!sem->release())
        std::cout << "超出计数器上限." << std::endl;
    return true;
}

// Closes the connections now in the list; those on loan belong to their borrowers and are not
// touched. A second call finds an empty list and does nothing more.
void ConnPool::destroy_pool()
{
    std::lock_guard guard(lock);
    for (auto& conn : connList)
        conn->close();
    connList.clear();
    FreeConn = 0;
}

int ConnPool::get_free_conn() const
{
    std::lock_guard guard(lock);
    return FreeConn;
}

// ---- ConnPoolRAII -------------------------------------------------------------

ConnPoolRAII::ConnPoolRAII(const QString& table_name, std::shared_ptr<ConnPool> conn_pool)
    : poolRAII(std::move(conn_pool)), table_name_(table_name)
{
    // The pool and the name are checked before anything is borrowed, so these two throws have no
    // connection to give back. The name check also matters later: init_db writes the table name
    // straight into its SQL.
    if (!poolRAII)
        throw DbError(QStringLiteral("no connection pool given"), SQLITE_MISUSE);
    if (!is_plain_identifier(table_name))
        throw DbError(QStringLiteral("refused table name '%1'").arg(table_name), SQLITE_MISUSE);
    // The wrapper keeps this one connection for its whole life, so each live wrapper takes one
    // away from the pool.
    connRAII = poolRAII->get_connection();
    if (!connRAII)
        throw DbError(QStringLiteral("no free connection in the pool of %1").arg(poolRAII->db_name()), SQLITE_BUSY);
    try {
        init_db();
    } catch (...) {
        // No destructor runs for a wrapper that was never made.
        poolRAII->release_connection(std::move(connRAII));
        throw;
    }
}

ConnPoolRAII::~ConnPoolRAII()
{
    // The shared pointer keeps the pool alive at least until the connection has been returned.
    if (connRAII)
        poolRAII->release_connection(std::move(connRAII));
}

// Runs one statement and reports a DbError through the result instead of throwing: 1 for success,
// 0 for a constraint violation, -1 for any other database error. With many set, each element of
// args is itself a list holding the values of one row.
WriteResult ConnPoolRAII::execute(const QString& sql, const QVariantList& args, bool many)
{
    std::lock_guard guard(lock);
    try {
        // Prepared before BEGIN, so SQL that does not compile fails without opening a transaction.
        SqliteStatement stmt = connRAII->prepare(sql);
        if (is_row_changing(sql) && !connRAII->in_transaction())
            connRAII->exec(QStringLiteral("BEGIN"));
        // Without arguments the statement runs once, even if many is set.
        if (args.isEmpty()) {
            stmt.run();
        } else if (many) {
            // The rows share one transaction when the statement changes rows: if the third of
            // three violates a constraint, the first two are rolled back as well.
            for (const QVariant& row : args) {
                stmt.bind_all(row.toList());
                stmt.run();
                stmt.reset();
            }
        } else {
            stmt.bind_all(args);
            stmt.run();
        }
        // Asks the connection rather than remembering the BEGIN above, so a transaction that was
        // already open on entry is committed too.
        if (connRAII->in_transaction())
            connRAII->exec(QStringLiteral("COMMIT"));
        return WriteResult{1, {}};
    } catch (const DbError& e) {
        // A failed write leaves nothing pending for the next statement.
        if (connRAII->in_transaction()) {
            // An error from the rollback itself is dropped, so the caller gets the one that made
            // the write fail. The statement has already been destroyed by the time this handler
            // runs.
            try {
                connRAII->exec(QStringLiteral("ROLLBACK"));
            } catch (const DbError&) {
            }
        }
        if (e.is_constraint())
            return WriteResult{0, QStringLiteral("Operation failed due to data duplication: ") + e.message()};
        return WriteResult{-1, e.message()};
    }
}

// Returns the fetched rows with ok set, or no rows and the error text. Callers need ok to tell a
// failed read from an empty one.
ReadResult ConnPoolRAII::query(const QString& sql, const QVariantList& args)
{
    std::lock_guard guard(lock);
    try {
        SqliteStatement stmt = connRAII->prepare(sql);
        if (!args.isEmpty())
            stmt.bind_all(args);
        return ReadResult{true, stmt.fetch_all(), {}};
    } catch (const DbError& e) {
        return ReadResult{false, {}, e.message()};
    }
}

// A failed query gives false, just as a missing table does.
bool ConnPoolRAII::is_exist(const QString& table_name)
{
    const ReadResult r =
        query(QStringLiteral("select count(*) from sqlite_master where type='table' and name=?"), {table_name});
    return r.ok && !r.rows.isEmpty() && !r.rows.first().isEmpty() && r.rows.first().first().toLongLong() > 0;
}

// Names cannot be bound in CREATE INDEX, so the table, the index and each column must be plain
// identifiers. The columns must be separated by a comma and one space: "category, image_info" is
// checked as two names.
void ConnPoolRAII::ensure_index_exists(const QString& table_name, const QString& index_name, const QString& columns)
{
    const QStringList column_list = columns.split(QStringLiteral(", "));
    bool plain = is_plain_identifier(table_name) && is_plain_identifier(index_name);
    for (const QString& column : column_list)
        plain = plain && is_plain_identifier(column);
    if (!plain) {
        std::cout << "Failed to create index '" << index_name.toStdString() << "': refused name" << std::endl;
        return;
    }
    // Looks up the index name without its table, because index names are unique within a SQLite
    // schema. An index of that name counts as present whatever columns it covers.
    SqliteStatement lookup = connRAII->prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type='index' AND name=?;"));
    lookup.bind_all({index_name});
    if (lookup.step()) {
        std::cout << "Index '" << index_name.toStdString() << "' already exists." << std::endl;
        return;
    }
    // A failure is logged and not passed on, so init_db continues with the next index.
    try {
        connRAII->exec(QStringLiteral("CREATE INDEX %1 ON %2(%3);").arg(index_name, table_name, columns));
        std::cout << "Index '" << index_name.toStdString() << "' created successfully." << std::endl;
    } catch (const DbError& e) {
        std::cout << "Failed to create index '" << index_name.toStdString() << "': " << e.what() << std::endl;
    }
}

// Creates a missing table, or brings an existing one up to date with indexes and columns. execute
// returns its database errors instead of throwing them, so a statement refused there does not make
// the constructor fail.
void ConnPoolRAII::init_db()
{
    FunctionTimer timer("init_db");
    const QString& table = table_name_;
    if (!is_exist(table)) {
        // img_feature comes with a new table: the queries read and write it
        // and nothing else would ever add it.
        execute(QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, file_name VARCHAR(255), path VARCHAR(500), "
                               "category VARCHAR(500), image_info VARCHAR(255), updates VARCHAR(255), "
                               "img_feature BLOB)")
                    .arg(table));
        execute(QStringLiteral("CREATE INDEX  path_md5_index ON feature_table (path)"));
        execute(QStringLiteral("CREATE INDEX  category_index ON feature_table (category)"));
        execute(QStringLiteral("CREATE INDEX  category_image_info_index ON feature_table (category, image_info);"));
        execute(QStringLiteral("CREATE INDEX  category_path_index ON feature_table (category, path);"));
        execute(QString::fromUtf8(kCounterScript));
        // A new table skips the column checks below, so main_body is added when a later wrapper
        // opens the table.
        return;
    }
    ensure_index_exists(table, QStringLiteral("category_index"), QStringLiteral("category"));
    ensure_index_exists(table, QStringLiteral("image_info_index"), QStringLiteral("image_info"));
    ensure_index_exists(table, QStringLiteral("category_image_info_index"), QStringLiteral("category, image_info"));
    // Each row of table_info describes one column, with the name at position 1. The list is read
    // once, before either ALTER TABLE runs.
    SqliteStatement info = connRAII->prepare(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    QStringList columns;
    for (const DbRow& row : info.fetch_all())
        columns.append(row.value(1).toString());
    // SQLite has no "add column if missing", and adding an existing one is an error, hence the
    // test. Rows already stored read NULL in the new column.
    if (!columns.contains(QStringLiteral("img_feature")))
        execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN img_feature BLOB").arg(table));
    if (!columns.contains(QStringLiteral("main_body"))) {
        execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN main_body VARCHAR(255)").arg(table));
        std::cout << "Column main_body add successfully." << std::endl;
    } else {
        std::cout << "Column main_body has been successfully added." << std::endl;
    }
}
