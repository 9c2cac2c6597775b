/*
 * Opens SQLite databases, compiles single statements and carries values between QVariant and
 * SQLite's column types. A connection's open() sets up the handle, prepare() hands out a statement
 * that owns its compiled form, and that statement is then bound, stepped and read row by row. Both
 * classes hold raw SQLite pointers that move from object to object and are released by the holder
 * they end up with. Failures are raised as DbError with text read from the connection, so the
 * throw must come before another call on that connection replaces the text. Two helpers classify
 * SQL text by its first word.
 */
#include "modules/db_manager/sqlite_connection.h"

#include "modules/db_manager/simple_tokenizer.h"

#include <QByteArray>
#include <QMetaType>

#include <cstring>

// ---- SqliteStatement --------------------------------------------------------

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    // Without this test, assigning a statement to itself would finalise it and then keep the dead
    // pointer.
    if (this != &other) {
        if (stmt_)
            sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement()
{
    if (stmt_)
        sqlite3_finalize(stmt_);
}

// Prefers the connection's message and extended code, and falls back to rc when there is no
// connection or it has no error recorded.
void SqliteStatement::fail(int rc) const
{
    const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    throw DbError(std::string(msg ? msg : "unknown SQLite error"), code ? code : rc);
}

void SqliteStatement::bind(int index, const QVariant& value)
{
    int rc = SQLITE_OK;
    if (!value.isValid() || value.isNull() || value.typeId() == QMetaType::Nullptr) {
        rc = sqlite3_bind_null(stmt_, index);
    } else {
        switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            rc = sqlite3_bind_int64(stmt_, index, value.toLongLong());
            break;
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value.toULongLong()));
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(stmt_, index, value.toDouble());
            break;
        case QMetaType::QByteArray: {
            // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because this array
            // is gone when the case ends.
            const QByteArray bytes = value.toByteArray();
            rc = sqlite3_bind_blob64(stmt_, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                                     SQLITE_TRANSIENT);
            break;
        }
        // Every type not listed above, QString included, is stored as the UTF-8 bytes of its
        // toString().
        default: {
            const QByteArray text = value.toString().toUtf8();
            rc = sqlite3_bind_text64(stmt_, index, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        }
    }
    if (rc != SQLITE_OK)
        fail(rc);
}

void SqliteStatement::bind_all(const QVariantList& values)
{
    // SQLite reads an unbound parameter as NULL without complaint, so a short list is refused here
    // instead of being stored as NULLs. The count is the highest parameter number: a statement
    // that uses just ?3 needs three values.
    if (values.size() != sqlite3_bind_parameter_count(stmt_)) {
        throw DbError(QStringLiteral("Incorrect number of bindings supplied. The current statement uses %1, and "
                                     "there are %2 supplied.")
                          .arg(sqlite3_bind_parameter_count(stmt_))
                          .arg(values.size()),
                      SQLITE_RANGE);
    }
    for (int i = 0; i < values.size(); ++i)
        bind(i + 1, values[i]);
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(rc);
}

DbRow SqliteStatement::row() const
{
    DbRow out;
    const int n = sqlite3_column_count(stmt_);
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            out.append(QVariant(static_cast<qint64>(sqlite3_column_int64(stmt_, i))));
            break;
        case SQLITE_FLOAT:
            out.append(QVariant(sqlite3_column_double(stmt_, i)));
            break;
        case SQLITE_TEXT: {
            // The text is fetched before its length, since sqlite3_column_text may convert the
            // value and sqlite3_column_bytes then counts the converted bytes. QString copies them,
            // because the pointer does not outlive the next step.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            out.append(QVariant(QString::fromUtf8(p, sqlite3_column_bytes(stmt_, i))));
            break;
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
            out.append(QVariant(QByteArray(p, sqlite3_column_bytes(stmt_, i))));
            break;
        }
        default:
            out.append(QVariant());
            break;
        }
    }
    return out;
}

// Reads on from the statement's current position: a row already fetched by step() is not in the
// result.
DbRows SqliteStatement::fetch_all()
{
    DbRows rows;
    while (step())
        rows.append(row());
    return rows;
}

// SQLite does its work while stepping, so a statement that returns no rows must still be stepped
// until it reports that it is done.
void SqliteStatement::run()
{
    while (step()) {
    }
}

void SqliteStatement::reset()
{
    // The return code repeats the failure of the last step, which step() has already thrown.
    // Bindings survive sqlite3_reset, so they are cleared separately and the next run cannot
    // inherit an old value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// ---- SqliteConnection --------------------------------------------------------

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept
{
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteConnection::~SqliteConnection()
{
    close();
}

void SqliteConnection::close()
{
    if (db_) {
        // close_v2 rolls back an open transaction and defers the close until
        // every statement is finalised.
        sqlite3_close_v2(db_);
        // Makes a second close, or the destructor after an explicit close, do nothing.
        db_ = nullptr;
    }
}

QString SqliteConnection::error_message() const
{
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString();
}

void SqliteConnection::fail(int rc) const
{
    const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    throw DbError(std::string(msg ? msg : "unknown SQLite error"), code ? code : rc);
}

SqliteConnection SqliteConnection::open(const QString& path, const Options& options)
{
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    flags |= options.full_mutex ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
    const QByteArray file = path.toUtf8();
    const int rc = sqlite3_open_v2(file.constData(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, so conn owns it before the
    // result is checked and closes it when a throw below unwinds.
    SqliteConnection conn(raw);
    if (rc != SQLITE_OK) {
        if (!raw)
            throw DbError(std::string(sqlite3_errstr(rc)), rc);
        conn.fail(rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(raw, options.busy_timeout_ms);
    if (options.simple_fts) {
        const int reg = simple_fts::register_simple(raw);
        if (reg != SQLITE_OK)
            throw DbError(std::string("cannot register the simple tokenizer: ") + sqlite3_errmsg(raw), reg);
    }
    // SQLite keeps this setting per connection, not in the file, so it is switched on at each
    // opening.
    if (options.foreign_keys)
        conn.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    return conn;
}

SqliteStatement SqliteConnection::prepare(const QString& sql)
{
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK)
        fail(rc);
    // The statement has an owner from here on, so the throws below finalise it.
    SqliteStatement prepared(db_, stmt);
    if (!stmt)
        throw DbError(std::string("no statement in the SQL text"), SQLITE_MISUSE);
    // Anything after the first statement must be blanks or comments.
    const char* end = text.constData() + text.size();
    // For "SELECT 1; -- done" the rest compiles to no statement and moves the tail to the end, so
    // the text is accepted. For "SELECT 1; SELECT 2" a second statement comes out and the call
    // throws.
    while (tail && tail < end) {
        sqlite3_stmt* extra = nullptr;
        const char* next = nullptr;
        rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &next);
        if (extra) {
            sqlite3_finalize(extra);
            throw DbError(std::string("You can only execute one statement at a time."), SQLITE_MISUSE);
        }
        if (rc != SQLITE_OK)
            fail(rc);
        // Guards against an endless loop should a compile consume nothing.
        if (next == tail)
            break;
        tail = next;
    }
    return prepared;
}

void SqliteConnection::exec(const QString& sql)
{
    prepare(sql).run();
}

void SqliteConnection::exec_script(const QString& sql)
{
    const QByteArray text = sql.toUtf8();
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // Copied into a std::string before sqlite3_free releases the buffer. Statements ahead of
        // the failing one have already run and are not undone here.
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(msg, sqlite3_extended_errcode(db_));
    }
}

QString leading_keyword(const QString& sql)
{
    qsizetype i = 0;
    const qsizetype n = sql.size();
    while (i < n) {
        if (sql[i].isSpace()) {
            ++i;
        } else if (sql.mid(i, 2) == QLatin1String("--")) {
            while (i < n && sql[i] != QLatin1Char('\n'))
                ++i;
        } else if (sql.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype close = sql.indexOf(QLatin1String("*/"), i + 2);
            i = close < 0 ? n : close + 2;
        } else {
            break;
        }
    }
    qsizetype j = i;
    while (j < n && sql[j].isLetter())
        ++j;
    return sql.mid(i, j - i).toUpper();
}

bool is_row_changing(const QString& sql)
{
    // The comparisons rely on the keyword being upper-cased, so "insert into t" matches too. An
    // empty keyword gives false.
    const QString kw = leading_keyword(sql);
    return kw == QLatin1String("INSERT") || kw == QLatin1String("UPDATE") || kw == QLatin1String("DELETE")
        || kw == QLatin1String("REPLACE");
}
