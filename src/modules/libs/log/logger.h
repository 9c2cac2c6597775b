#pragma once
// The process-wide log: a coloured console line and a queued INFO file sink
// appended to logs/mylog.log. Every process (application and workers) has its
// own sinks; all of them append whole lines to the same file.

#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

class Log {
public:
    using Loc = std::source_location;

    void debug(std::string_view msg, Loc loc = Loc::current()) { write(0, msg, loc); }
    void info(std::string_view msg, Loc loc = Loc::current()) { write(1, msg, loc); }
    void warning(std::string_view msg, Loc loc = Loc::current()) { write(2, msg, loc); }
    void error(std::string_view msg, Loc loc = Loc::current()) { write(3, msg, loc); }
    void debug(const QString& msg, Loc loc = Loc::current()) { write(0, msg.toStdString(), loc); }
    void info(const QString& msg, Loc loc = Loc::current()) { write(1, msg.toStdString(), loc); }
    void warning(const QString& msg, Loc loc = Loc::current()) { write(2, msg.toStdString(), loc); }
    void error(const QString& msg, Loc loc = Loc::current()) { write(3, msg.toStdString(), loc); }
    void debug(const char* msg, Loc loc = Loc::current()) { write(0, msg, loc); }
    void info(const char* msg, Loc loc = Loc::current()) { write(1, msg, loc); }
    void warning(const char* msg, Loc loc = Loc::current()) { write(2, msg, loc); }
    void error(const char* msg, Loc loc = Loc::current()) { write(3, msg, loc); }

    // An error record that carries an exception: the file line reads
    // "An exception of type <type> occurred: <what>" instead of a message.
    void exception(const std::exception& e, Loc loc = Loc::current());

    // Replaces the sinks: called once by the first Logger, and by tests that
    // move the log into a fresh working folder. Lines already queued for an
    // old file sink are written before that sink goes away.
    void reset_sinks(const QString& log_filename, bool is_stdout, bool need_write_log);

    // Blocks until every queued file line has been written (tests, shutdown).
    void flush();

private:
    void write(int level, std::string_view msg, const Loc& loc);
    std::shared_ptr<spdlog::logger> current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<bool> configured_{false};
    friend Log& logger();
    friend class Logger;
};

// Returns the process-wide log; sets up the default sinks on first use.
Log& logger();

// Configures the process's log the first time one is made (std::call_once);
// later constructions, whatever their arguments, change nothing and give the
// same log.
class Logger {
public:
    explicit Logger(const QString& log_filename = QStringLiteral("logs/mylog.log"), bool is_stdout = true,
                    bool need_write_log = true);
    Log& get_logger() { return *_logger; }

private:
    Log* _logger;
};

// Sends Qt's messages into this log with their levels (debug, info, warning,
// critical as error) and lowers OpenCV's own console output to errors. Run
// once per process by the first Logger; later calls do nothing.
void route_library_messages();

// The name the console line shows for this process ("MainProcess" unless a
// worker role renames it).
void set_log_process_name(const QString& name);

// "An exception of type <demangled type> occurred: <what>".
std::string exception_message(const std::exception& e);
