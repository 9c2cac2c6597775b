#pragma once
// A thin RAII layer over the SQLite C API shared by the library database and
// the legacy feature store. Every failure is raised as DbError with SQLite's
// message; values are always bound, never spliced into statement text.

#include "modules/db_manager/db_error.h"

#include <sqlite3.h>

#include <QList>
#include <QString>
#include <QVariant>

#include <utility>

using DbRow = QVariantList;
using DbRows = QList<DbRow>;

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    SqliteStatement(SqliteStatement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr))
    {
    }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Binds the values to ?1, ?2, ... in order. Null or invalid variants bind
    // NULL; integers, reals, text and byte arrays bind as themselves.
    void bind_all(const QVariantList& values);
    void bind(int index, const QVariant& value);
    // Steps once: true when a row is ready, false when the statement is done.
    bool step();
    DbRow row() const;
    DbRows fetch_all();
    // Runs to the end, discarding rows.
    void run();
    void reset();
    bool read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }
    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    [[noreturn]] void fail(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
public:
    struct Options {
        int busy_timeout_ms = 5000;
        // Provide the "simple" tokenizer and simple_query.
        bool simple_fts = true;
        bool foreign_keys = true;
        // Let the handle be used from any thread (one thread at a time).
        bool full_mutex = false;
    };

    // Opens (and creates) the file. Extension loading stays switched off.
    static SqliteConnection open(const QString& path, const Options& options);

    SqliteConnection() = default;
    SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    // Closing with a transaction still open rolls it back.
    ~SqliteConnection();

    // Prepares exactly one statement; trailing text other than blanks,
    // semicolons and comments is refused.
    SqliteStatement prepare(const QString& sql);
    // Runs one statement without parameters and discards its rows.
    void exec(const QString& sql);
    // Runs a text of several statements one after another.
    void exec_script(const QString& sql);
    bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
    void close();
    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    QString error_message() const;

    [[noreturn]] void fail(int rc) const;

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The first keyword of a statement, upper-cased ("INSERT", "WITH", ...).
QString leading_keyword(const QString& sql);

// INSERT, UPDATE, DELETE or REPLACE: the statements that run inside a
// transaction that only an explicit commit makes durable.
bool is_row_changing(const QString& sql);
