#pragma once
// The outside image converter (ImageMagick command-line syntax): the program
// at loadData/load in the working folder when it is installed there, else
// ImageMagick's `convert` from PATH. It is started from an argument list, never
// through a shell, dies with the thread that started it, and is killed when it
// runs past its time limit.
//
// Paths never reach it as given: an input file is passed through a symbolic
// link with a plain name in a private temporary folder (so no character of
// the user's path can act as an option, a format prefix, a glob or a frame
// selector), and outputs carry an explicit format prefix. A file the program
// has open is passed by the name of its open descriptor, so the converter
// reads what was checked.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

struct ConverterTimeLimits {
    int convert_ms = 120000; // one conversion
    int probe_ms = 10000;    // one size report
};
// Process-wide limits; tests shorten them.
ConverterTimeLimits& converter_time_limits();

QString image_converter_program();

struct ConverterRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    QByteArray std_out;
    QByteArray std_err;
    QString error; // start failure, time-out or crash; empty after a normal exit
    bool succeeded() const { return started && !timed_out && error.isEmpty() && exit_code == 0; }
};

ConverterRun run_image_converter(const QStringList& arguments, int timeout_ms, bool capture_stdout);

// A converter-safe name for one input file, valid while the object lives.
// When no such name can be made (no room for the private link), ok() is
// false and the file must not be handed to the converter: its own path could
// carry characters the converter reads as frame selectors or wildcards.
class ConverterInput {
public:
    explicit ConverterInput(const QString& path);
    // The file open at `fd`, named by `path` (its suffix tells the
    // converter the format): the converter reads that very file while the
    // descriptor stays open, whatever stands at the path by then.
    ConverterInput(int fd, const QString& path);
    bool ok() const { return dir_ != nullptr; }
    const QString& path() const { return path_; }
    static QString failure_text() { return QStringLiteral("cannot prepare the picture for the image converter"); }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
};
