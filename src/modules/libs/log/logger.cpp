#include "logger.h"

#include "platform/file_primitives.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <opencv2/core/utils/logger.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace {

std::mutex g_process_name_mutex;
std::string g_process_name = "MainProcess";

std::string process_name()
{
    std::lock_guard lock(g_process_name_mutex);
    return g_process_name;
}

std::string thread_name()
{
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid())
        return "MainThread";
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0])
        return buf;
    return "Thread";
}

const char* level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "INFO";
    }
}

std::string format_time(spdlog::log_clock::time_point tp)
{
    const std::time_t t = spdlog::log_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// "void Foo::bar(int) const" -> "bar"
std::string function_name(const char* signature)
{
    if (!signature)
        return {};
    std::string_view f(signature);
    if (auto paren = f.find('('); paren != std::string_view::npos)
        f = f.substr(0, paren);
    if (auto sep = f.find_last_of(": "); sep != std::string_view::npos)
        f.remove_prefix(sep + 1);
    return std::string(f);
}

std::string module_name(const char* file)
{
    if (!file)
        return {};
    std::string_view f(file);
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos)
        f.remove_prefix(slash + 1);
    if (auto dot = f.find_last_of('.'); dot != std::string_view::npos)
        f = f.substr(0, dot);
    return std::string(f);
}

// Console: written by the calling thread, one whole line per call; colour
// codes only when standard output is a terminal.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        static const bool colour = isatty(fileno(stdout));
        const char* lc = "";
        switch (msg.level) {
        case spdlog::level::debug: lc = "\033[34m"; break;
        case spdlog::level::info: lc = "\033[1m"; break;
        case spdlog::level::warn: lc = "\033[33;1m"; break;
        case spdlog::level::err: lc = "\033[31;1m"; break;
        default: break;
        }
        auto paint = [&](const char* code, const std::string& text) {
            return colour ? std::string(code) + text + "\033[0m" : text;
        };
        std::string where = module_name(msg.source.filename) + "." +
                            function_name(msg.source.funcname) + ":" + std::to_string(msg.source.line);
        std::string line = paint("\033[32m", format_time(msg.time)) + " | " + process_name() + " | " +
                           thread_name() + " | " + paint("\033[36m", where) + " | " +
                           paint(lc, level_name(msg.level)) + ": " +
                           paint(lc, std::string(msg.payload.data(), msg.payload.size())) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

// File: the caller formats the line and hands it to a queue; a writer thread
// appends it with O_APPEND in one write() so lines of several processes never
// mix within a line.
class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit QueuedFileSink(const std::string& path)
    {
        const QFileInfo info(QString::fromStdString(path));
        QDir().mkpath(info.absolutePath());
        // Only a regular file, made here or extended: a pipe put at the name
        // would hold every start in its open (no reader), and a link would
        // have the log written wherever it points. Either is left alone and
        // said on the console; the program goes on without its file log.
        files::Opened opened =
            files::open_regular(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, files::Links::Refuse, 0644);
        if (opened) {
            fd_ = opened.fd.release();
        } else {
            const std::string why = "log file " + path + " not written: " + files::failure_text(opened) + "\n";
            std::fwrite(why.data(), 1, why.size(), stderr);
        }
        writer_ = std::thread([this] { run(); });
    }
    ~QueuedFileSink() override
    {
        {
            std::lock_guard lock(qmutex_);
            stop_ = true;
        }
        qcv_.notify_all();
        writer_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    void wait_drained()
    {
        std::unique_lock lock(qmutex_);
        drained_cv_.wait(lock, [this] { return queue_.empty() && !writing_; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        std::string line = format_time(msg.time) + " | " + level_name(msg.level) + " | " +
                           std::string(msg.payload.data(), msg.payload.size()) + "\n";
        {
            std::lock_guard lock(qmutex_);
            queue_.push_back(std::move(line));
        }
        qcv_.notify_one();
    }
    void flush_() override {}

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "log-writer");
        std::unique_lock lock(qmutex_);
        for (;;) {
            qcv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty() && stop_)
                break;
            std::deque<std::string> batch;
            batch.swap(queue_);
            writing_ = true;
            lock.unlock();
            for (const auto& line : batch) {
                // An unwritable log folder must not disturb the program: lines are dropped.
                if (fd_ >= 0) {
                    ssize_t rc = ::write(fd_, line.data(), line.size());
                    (void)rc;
                }
            }
            lock.lock();
            writing_ = false;
            drained_cv_.notify_all();
        }
        drained_cv_.notify_all();
    }

    int fd_ = -1;
    std::mutex qmutex_;
    std::condition_variable qcv_;
    std::condition_variable drained_cv_;
    std::deque<std::string> queue_;
    bool stop_ = false;
    bool writing_ = false;
    std::thread writer_;
};

Log g_log;

} // namespace

std::string exception_message(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return "An exception of type " + type + " occurred: " + e.what();
}

void set_log_process_name(const QString& name)
{
    std::lock_guard lock(g_process_name_mutex);
    g_process_name = name.toStdString();
}

Log& logger()
{
    if (!g_log.configured_.load())
        Logger();
    return g_log;
}

namespace {

// Qt's messages (a plugin's "QTgaHandler::canRead() …", a widget's warning)
// would go to the standard error stream; they join the log at their level,
// prefixed with their category unless it is the default one.
void qt_message_to_log(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // A message raised while this very handler logs must not recurse.
    thread_local bool busy = false;
    if (busy)
        return;
    busy = true;
    std::string line;
    if (context.category && std::strcmp(context.category, "default") != 0)
        line = std::string(context.category) + ": ";
    line += text.toStdString();
    switch (type) {
    case QtDebugMsg: g_log.debug(line); break;
    case QtInfoMsg: g_log.info(line); break;
    case QtWarningMsg: g_log.warning(line); break;
    case QtCriticalMsg: g_log.error(line); break;
    case QtFatalMsg:
        g_log.error(line);
        // Qt ends the process after a fatal message: the line must be written first.
        g_log.flush();
        break;
    }
    busy = false;
}

} // namespace

void route_library_messages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qInstallMessageHandler(&qt_message_to_log);
        // OpenCV prints its warnings (a codec it cannot find, a fallback it
        // takes) straight to the console; only errors are real problems.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    });
}

Logger::Logger(const QString& log_filename, bool is_stdout, bool need_write_log) : _logger(&g_log)
{
    // The first construction in a process sets the sinks up; every later one
    // (each part of the program makes its own) only hands out the same log,
    // so a line queued for the file is never dropped by a re-configuration.
    static std::once_flag once;
    std::call_once(once, [&] {
        if (!g_log.configured_.load())
            g_log.reset_sinks(log_filename, is_stdout, need_write_log);
        route_library_messages();
    });
}

void Log::reset_sinks(const QString& log_filename, bool is_stdout, bool need_write_log)
{
    std::vector<spdlog::sink_ptr> sinks;
    if (is_stdout) {
        auto console = std::make_shared<ConsoleSink>();
        console->set_level(spdlog::level::debug);
        sinks.push_back(console);
    }
    if (need_write_log) {
        auto file = std::make_shared<QueuedFileSink>(log_filename.toStdString());
        file->set_level(spdlog::level::info);
        sinks.push_back(file);
    }
    auto fresh = std::make_shared<spdlog::logger>("oriventa", sinks.begin(), sinks.end());
    fresh->set_level(spdlog::level::debug);
    std::shared_ptr<spdlog::logger> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(logger_);
        logger_ = std::move(fresh);
        configured_ = true;
    }
    // `old` is released here, outside the lock: its file sink drains its queue
    // before closing, once the last in-flight call has dropped its reference.
}

std::shared_ptr<spdlog::logger> Log::current() const
{
    std::lock_guard lock(mutex_);
    return logger_;
}

void Log::write(int level, std::string_view msg, const Loc& loc)
{
    static constexpr spdlog::level::level_enum levels[] = {spdlog::level::debug, spdlog::level::info,
                                                           spdlog::level::warn, spdlog::level::err};
    if (!configured_)
        logger();
    auto target = current();
    if (!target)
        return;
    try {
        target->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
                    levels[level], spdlog::string_view_t(msg.data(), msg.size()));
    } catch (...) {
        // Logging is treated as unable to fail.
    }
}

void Log::exception(const std::exception& e, Loc loc)
{
    write(3, exception_message(e), loc);
}

void Log::flush()
{
    auto target = current();
    if (!target)
        return;
    for (auto& sink : target->sinks())
        if (auto file = std::dynamic_pointer_cast<QueuedFileSink>(sink))
            file->wait_drained();
}
