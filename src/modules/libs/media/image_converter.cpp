/*
 * Runs the outside image converter as a child process and makes the link names it is given as
 * input. A caller builds a ConverterInput, checks ok(), puts path() among the arguments and calls
 * run_image_converter, which blocks until the child has ended or been killed. The ConverterInput
 * must outlive that run, because destroying it deletes the folder with the link.
 */
#include "modules/libs/media/image_converter.h"

#include "platform/file_device.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>

#include <sys/prctl.h>

ConverterTimeLimits& converter_time_limits()
{
    static ConverterTimeLimits limits;
    return limits;
}

QString image_converter_program()
{
    // Looked up on each call, from the current working folder, so changing that folder changes the
    // result.
    const QFileInfo installed(QDir::current().absoluteFilePath(QStringLiteral("loadData/load")));
    if (installed.isFile() && installed.isExecutable())
        return installed.absoluteFilePath();
    const QString found = QStandardPaths::findExecutable(QStringLiteral("convert"));
    // With neither program present the loadData/load path is still returned, so the start fails
    // with an error that names it.
    return found.isEmpty() ? installed.absoluteFilePath() : found;
}

ConverterRun run_image_converter(const QStringList& arguments, int timeout_ms, bool capture_stdout)
{
    ConverterRun run;
    const QString program = image_converter_program();
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!capture_stdout)
        process.setStandardOutputFile(QProcess::nullDevice());
    // With no input to wait for, a converter that reads standard input meets its end at once.
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec, so it may hold only async-signal-safe calls. The
    // setting survives the exec.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QIODevice::ReadOnly);
    // The limit covers the start and the run separately: with 10000 ms a call can last nearly 20
    // seconds before the kill.
    if (!process.waitForStarted(timeout_ms)) {
        run.error = QStringLiteral("cannot start the image converter ") + program + QStringLiteral(": ")
                    + process.errorString();
        process.kill();
        // -1 waits without a limit, so the killed child is reaped before `process` is destroyed.
        process.waitForFinished(-1);
        return run;
    }
    run.started = true;
    if (!process.waitForFinished(timeout_ms)) {
        run.timed_out = true;
        run.error = QStringLiteral("the image converter did not finish within %1 seconds").arg(timeout_ms / 1000.0);
        process.kill();
        process.waitForFinished(-1);
        return run;
    }
    if (capture_stdout)
        run.std_out = process.readAllStandardOutput();
    run.std_err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit) {
        run.error = QStringLiteral("the image converter crashed");
        return run;
    }
    // A non-zero exit leaves `error` empty, with the converter's message in std_err; callers need
    // succeeded(), not just an empty error.
    run.exit_code = process.exitCode();
    return run;
}

namespace {

// A private folder holding one link, with a plain name that keeps `path`'s
// suffix, to `target`.
bool make_input_link(const QString& target, const QString& path, std::unique_ptr<QTemporaryDir>* dir_out,
                     QString* link_out)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-convert-XXXXXX"));
    if (!dir->isValid())
        return false;
    // "photo.JPG" gives "input.jpg"; "a.tif[0]" has the suffix "tif[0]", which does not match, and
    // gives plain "input".
    static const QRegularExpression plain_suffix(QStringLiteral("^[a-z0-9]{1,10}$"));
    const QString suffix = QFileInfo(path).suffix().toLower();
    const QString link = dir->filePath(plain_suffix.match(suffix).hasMatch() ? QStringLiteral("input.") + suffix
                                                                               : QStringLiteral("input"));
    // On failure the outputs stay untouched and the local QTemporaryDir removes its folder.
    if (!QFile::link(target, link))
        return false;
    *link_out = link;
    *dir_out = std::move(dir);
    return true;
}

} // namespace

ConverterInput::ConverterInput(const QString& path)
{
    // The target must be absolute, since a relative one would be resolved from the link's folder.
    // The result can be dropped: dir_ is set only on success, and ok() tests it.
    make_input_link(QFileInfo(path).absoluteFilePath(), path, &dir_, &path_);
}

ConverterInput::ConverterInput(int fd, const QString& path)
{
    const QByteArray open_name = files::name_of_open_file(fd);
    if (!open_name.isEmpty())
        make_input_link(QFile::decodeName(open_name), path, &dir_, &path_);
}
