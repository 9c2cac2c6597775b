#pragma once
// The failure that database operations raise to their callers: SQLite's own
// message and result code travel with it. Callers that sit on the event loop
// or a thread boundary catch it and log it; nothing inside the client retries.

#include <sqlite3.h>

#include <QString>

#include <stdexcept>
#include <string>

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, int code = SQLITE_ERROR)
        : std::runtime_error(message), code_(code)
    {
    }
    DbError(const QString& message, int code = SQLITE_ERROR) : DbError(message.toStdString(), code) {}

    // The SQLite result code (extended when SQLite reported one).
    int code() const noexcept { return code_; }
    // The lock was not obtained within the connection's busy wait.
    bool is_busy() const noexcept { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }
    bool is_constraint() const noexcept { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int code_;
};
