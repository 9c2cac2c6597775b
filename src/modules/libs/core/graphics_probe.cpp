/*
 * Chooses a batch size, and whether to use the graphics card, from card memory and free main
 * memory. get_batch_size reads the free memory first, then asks nvidia-smi with rocm-smi as
 * fallback, and looks both figures up in fixed tables through batch_size_for. The helpers report
 * trouble by throwing; the public probe functions catch it, log it and return a fallback value, so
 * a failed probe leads to the processor table or a batch of 1.
 */
#include "modules/libs/core/graphics_probe.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// A non-zero exit code is returned here rather than thrown, so each caller decides what it means.
struct ToolRun {
    int exit_code = 0;
    QByteArray out;
    QByteArray err;
};

std::runtime_error failure(const QString& text)
{
    return std::runtime_error(text.toStdString());
}

// A vendor tool that is not installed: the usual case on a machine without
// that vendor's card, so it is no error.
struct ToolMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tool is found on PATH by its bare name and started without a shell, so
// nothing in its arguments is ever interpreted.
ToolRun run_tool(const QString& program, const QStringList& arguments,
                 std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
#ifdef Q_OS_WIN
    // Keep a console window from flashing up for each probe.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
#endif
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        // FailedToStart also covers a program that exists but cannot be launched. Only when the
        // PATH search finds nothing either is it ToolMissing, which callers log at debug level
        // instead of as an error.
        if (process.error() == QProcess::FailedToStart && QStandardPaths::findExecutable(program).isEmpty())
            throw ToolMissing((program + QStringLiteral(" is not installed")).toStdString());
        throw failure(program + QStringLiteral(": ") + process.errorString());
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        // kill() does not wait for the process to end; this gives it up to 5 seconds before the
        // QProcess object is destroyed.
        process.waitForFinished(5000);
        throw failure(program + QStringLiteral(": no answer within ")
                      + QString::number(timeout.count()) + QStringLiteral(" ms"));
    }
    ToolRun run;
    // A tool killed by a signal has no exit code of its own; count it as failed.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QString decode_utf8_strict(const QByteArray& bytes)
{
    // Stateless, so a character cut off at the end of the output counts as an error instead of
    // being held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in the conversion to QString, so hasError() means something only after
    // this line.
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        throw failure(QStringLiteral("output is not valid UTF-8"));
    }
    return text;
}

qint64 whole_number(const QString& field)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = field.trimmed();
    bool ok = false;
    // The pattern turns away empty text and anything with units or words, and toLongLong then
    // catches numbers too large for 64 bits. Both leave ok false: "24564" passes, "24564 MiB"
    // throws.
    const qint64 value = pattern.match(text).hasMatch() ? text.toLongLong(&ok) : 0;
    if (!ok) {
        throw failure(QStringLiteral("not a whole number: '") + text + QStringLiteral("'"));
    }
    return value;
}

// Takes the maximum, not the sum, since the tables are about a single card. The input is in MiB:
// cards of 8192 and 24564 give about 23.99, which still reaches the 23 GB band.
double largest_in_gb(const std::vector<qint64>& mib)
{
    if (mib.empty()) {
        throw failure(QStringLiteral("no graphics card in the output"));
    }
    return static_cast<double>(*std::max_element(mib.begin(), mib.end())) / 1024.0;
}

// Available physical memory in bytes: what the system could hand out now.
double free_main_memory_bytes(const QString& meminfo_path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(meminfo_path);
    MEMORYSTATUSEX status{};
    // Windows requires the structure's size to be filled in before the call, which fails
    // otherwise.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        throw failure(QStringLiteral("GlobalMemoryStatusEx failed"));
    }
    return static_cast<double>(status.ullAvailPhys);
#else
    QFile file(meminfo_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        throw failure(meminfo_path + QStringLiteral(": ") + file.errorString());
    }
    // -1 marks a figure not yet seen, so a missing line is told apart from a real 0 by the check
    // after the loop.
    qint64 total_kib = -1;
    qint64 available_kib = -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // The line "MemAvailable:   16777216 kB" becomes three fields, with the colon still part
        // of the first. Lines without a number in second place are skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2) {
            continue;
        }
        bool ok = false;
        const qint64 value = fields[1].toLongLong(&ok);
        if (!ok) {
            continue;
        }
        if (fields[0] == "MemTotal:") {
            total_kib = value;
        } else if (fields[0] == "MemAvailable:") {
            available_kib = value;
        }
    }
    if (total_kib < 0 || available_kib < 0 || available_kib > total_kib) {
        throw failure(meminfo_path + QStringLiteral(": no usable MemTotal/MemAvailable"));
    }
    // used = total - available, so total - used is the available figure.
    const qint64 used_kib = total_kib - available_kib;
    // From KiB to bytes, the unit the Windows branch returns too: 16777216 becomes 17179869184.
    return static_cast<double>(total_kib - used_kib) * 1024.0;
#endif
}

// One row of a band: the batch size used when at least min_free_gb of main memory is free.
struct Step {
    double min_free_gb;
    int batch_size;
};

// A range of card memory with its own steps. min_graphics_gb is inclusive, and need_gpu is handed
// to the caller unchanged.
struct Band {
    double min_graphics_gb;
    bool need_gpu;
    std::vector<Step> steps; // tested in order; the last one has no threshold
};

// Bands and steps must stay in descending order, because both lookups stop at the first threshold
// that is met. A lower entry placed earlier would hide the ones after it.
const std::vector<Band>& batch_table()
{
    static const std::vector<Band> table = {
        {23, true, {{100, 96}, {50, 72}, {33, 60}, {12, 48}, {8, 24}, {0, 12}}},
        {15, true, {{100, 72}, {50, 60}, {33, 48}, {12, 32}, {8, 24}, {0, 12}}},
        {7, true, {{100, 60}, {50, 48}, {33, 32}, {8, 24}, {6, 12}, {4, 8}, {3, 4}, {0, 2}}},
        {5, true, {{100, 48}, {50, 32}, {33, 24}, {8, 16}, {6, 8}, {4, 4}, {0, 2}}},
        {3, true, {{100, 32}, {50, 24}, {33, 12}, {8, 8}, {6, 6}, {4, 4}, {0, 2}}},
        {2, true, {{100, 24}, {50, 12}, {33, 8}, {8, 4}, {6, 2}, {0, 1}}},
    };
    return table;
}

// Used when the card has less than 2 GB, which includes the 0 reported when no tool gave an
// answer.
const Band& cpu_band()
{
    static const Band band = {0, false,
        {{100, 48}, {50, 32}, {33, 24}, {15, 12}, {8, 8}, {6, 4}, {4, 2}, {0, 1}}};
    return band;
}

// With the 7 GB band and 16 GB free, the thresholds 100, 50 and 33 fail and 8 holds, which gives
// 24.
int pick_step(const Band& band, double free_gb)
{
    for (const Step& step : band.steps) {
        if (free_gb >= step.min_free_gb) {
            return step.batch_size;
        }
    }
    return band.steps.back().batch_size; // negative free memory: the smallest batch
}

} // namespace

double count_memory_total(const GraphicsProbeOptions& options)
{
    try {
        const ToolRun run = run_tool(QStringLiteral("nvidia-smi"),
            {QStringLiteral("--query-gpu=memory.total"), QStringLiteral("--format=csv,noheader,nounits")},
            options.tool_timeout);
        if (run.exit_code != 0) {
            return count_memory_total_arm(options);
        }
        const QString output = decode_utf8_strict(run.out).trimmed();
        std::vector<qint64> cards;
        const QStringList lines = output.split(QLatin1Char('\n'));
        // Expects one number per card and line. Empty output still yields one empty line, which
        // whole_number rejects, and so the rocm-smi fallback runs.
        for (const QString& line : lines) {
            cards.push_back(whole_number(line));
        }
        return largest_in_gb(cards);
    } catch (const ToolMissing& missing) {
        logger().debug(QStringLiteral("count_memory_total: ") + QString::fromUtf8(missing.what()));
        return count_memory_total_arm(options);
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("count_memory_total Error: ") + QString::fromUtf8(error.what()));
        return count_memory_total_arm(options);
    }
}

double count_memory_total_arm(const GraphicsProbeOptions& options)
{
    try {
        const ToolRun run = run_tool(QStringLiteral("rocm-smi"), {QStringLiteral("--showmem")},
                                     options.tool_timeout);
        if (run.exit_code != 0) {
            // If the error text is not valid UTF-8 the decoding throws, and the handler below logs
            // that and returns 0 as well.
            logger().error(QStringLiteral("Error executing rocm-smi command: ") + decode_utf8_strict(run.err));
            return 0;
        }
        const QString output = decode_utf8_strict(run.out).trimmed();
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        std::vector<qint64> cards;
        const QStringList lines = output.split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            // Only lines that mention GPU are read, with the second blank-separated field as the
            // number. If none does, cards stays empty and largest_in_gb throws, which ends as 0.
            if (!line.contains(QStringLiteral("GPU"))) {
                continue;
            }
            const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
            if (fields.size() < 2) {
                throw failure(QStringLiteral("no memory field in '") + line.trimmed() + QStringLiteral("'"));
            }
            cards.push_back(whole_number(fields[1]));
        }
        return largest_in_gb(cards);
    } catch (const ToolMissing& missing) {
        logger().debug(QStringLiteral("count_memory_total: ") + QString::fromUtf8(missing.what()));
        return 0;
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("count_memory_total Error: ") + QString::fromUtf8(error.what()));
        return 0;
    }
}

// An 8 GB card with 16 GB free falls into the 7 GB band and gives (true, 24). A 1.5 GB card with
// 10 GB free meets no band and gives (false, 8) from the processor table.
std::pair<bool, int> batch_size_for(double graphics_gb, double free_gb)
{
    for (const Band& band : batch_table()) {
        if (graphics_gb >= band.min_graphics_gb) {
            return {band.need_gpu, pick_step(band, free_gb)};
        }
    }
    return {cpu_band().need_gpu, pick_step(cpu_band(), free_gb)};
}

std::pair<bool, int> get_batch_size(const GraphicsProbeOptions& options)
{
    try {
        // Read before the tools are started, so a failure here returns (false, 1) without
        // launching them.
        const double free_bytes = free_main_memory_bytes(options.meminfo_path);
        const double graphics_gb = count_memory_total(options);
        // Divides by 1024 cubed, so 17179869184 bytes are 16.0, in the same binary GB as the card
        // figure.
        const double free_gb = free_bytes / 1073741824.0;
        const auto [need_gpu, batch_size] = batch_size_for(graphics_gb, free_gb);
        // The number printed after the label is free_gb: 16 GB free with an 8 GB card prints
        // "used_memory_gb 16.000 True 24".
        oriventa::console_line(QStringLiteral("used_memory_gb ") + QString::number(free_gb, 'f', 3)
                               + (need_gpu ? QStringLiteral(" True ") : QStringLiteral(" False "))
                               + QString::number(batch_size));
        return {need_gpu, batch_size};
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("get_batch_size Error: ") + QString::fromUtf8(error.what()));
        return {false, 1};
    }
}
