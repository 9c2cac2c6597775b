#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <exception>

namespace oriventa {

// Trace lines go to standard output only (never the log file); flushed at once
// so that a worker process that dies right after still leaves its line.
inline void console_line(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// "[a, b, c]" of the `n` items that `item(i)` spells; a list longer than
// `summarise_above` shows its first and last `edge` items around "...", so a
// trace line stays short however many results a request has.
template <class Item>
QString bracketed_list(qsizetype n, Item item, qsizetype summarise_above = 1000, qsizetype edge = 3)
{
    QStringList parts;
    if (n > summarise_above) {
        for (qsizetype i = 0; i < edge; ++i)
            parts << item(i);
        parts << QStringLiteral("...");
        for (qsizetype i = n - edge; i < n; ++i)
            parts << item(i);
    } else {
        for (qsizetype i = 0; i < n; ++i)
            parts << item(i);
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Prints "The function 'name' took 0.0123 seconds to run." when the scope
// ends normally; nothing when the call failed (failed() was called or an
// exception is leaving the scope).
class ScopedTiming {
public:
    explicit ScopedTiming(const char* name)
        : name_(name), start_(std::chrono::steady_clock::now()), exceptions_(std::uncaught_exceptions())
    {
    }
    ScopedTiming(const ScopedTiming&) = delete;
    ScopedTiming& operator=(const ScopedTiming&) = delete;
    void failed() { failed_ = true; }
    ~ScopedTiming();

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_;
    int exceptions_;
    bool failed_ = false;
};

} // namespace oriventa

// "The function 'name' took 0.0123 seconds to run." for one finished call.
inline QString timing_line(const QString& function_name, double seconds)
{
    return QStringLiteral("The function '") + function_name + QStringLiteral("' took ")
           + QString::number(seconds, 'f', 4) + QStringLiteral(" seconds to run.");
}

inline oriventa::ScopedTiming::~ScopedTiming()
{
    if (failed_ || std::uncaught_exceptions() > exceptions_)
        return;
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - start_;
    console_line(timing_line(QString::fromLatin1(name_), s.count()));
}
