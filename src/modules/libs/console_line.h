#pragma once

#include <QString>

#include <cstdio>

namespace oriventa {

// Trace lines go to standard output only (never the log file); flushed at once
// so that a worker process that dies right after still leaves its line.
inline void console_line(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace oriventa
