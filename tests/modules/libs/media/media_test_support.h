#pragma once
// Shared set-up of the media tests: a fresh working folder, the worker helper
// as worker program, no child process left after a test, and small fixture
// makers.

#include "child_processes.h"
#include "modules/libs/media/image_converter.h"
#include "modules/workers/worker_process.h"
#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_worker_program(QStringLiteral(ORIVENTA_MEDIA_TEST_HELPER));
        converter_time_limits() = ConverterTimeLimits{};
        // Temporary files are counted in the tests, so they go to a folder of
        // this test alone: other test programs running at the same time use
        // the machine's shared one.
        saved_tmpdir_ = qgetenv("TMPDIR");
        had_tmpdir_ = qEnvironmentVariableIsSet("TMPDIR");
        QDir().mkpath(work.file(QStringLiteral("tmp")));
        qputenv("TMPDIR", work.file(QStringLiteral("tmp")).toUtf8());
    }
    void TearDown() override
    {
        converter_time_limits() = ConverterTimeLimits{};
        test_children::expect_no_children();
        if (had_tmpdir_)
            qputenv("TMPDIR", saved_tmpdir_);
        else
            qunsetenv("TMPDIR");
    }

    // A picture whose pixel (x, y) is (x % 256, y % 256, 77), saved as `format`.
    QString make_picture(const QString& name, int w, int h, const char* format = "JPG", int quality = 90)
    {
        QImage image(w, h, QImage::Format_RGB888);
        for (int y = 0; y < h; ++y) {
            uchar* row = image.scanLine(y);
            for (int x = 0; x < w; ++x) {
                row[3 * x] = uchar(x % 256);
                row[3 * x + 1] = uchar(y % 256);
                row[3 * x + 2] = 77;
            }
        }
        const QString path = work.file(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(image.save(path, format, quality)) << path.toStdString();
        return path;
    }

    // Runs the real ImageMagick to make a fixture; false when it is missing.
    static bool magick(const QStringList& args)
    {
        const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
        if (convert.isEmpty())
            return false;
        QProcess p;
        p.start(convert, args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Installs a stand-in converter at loadData/load in the working folder.
    void install_converter(const QByteArray& script)
    {
        const QString path = work.write(QStringLiteral("loadData/load"), "#!/bin/sh\n" + script);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    }

    static QStringList temp_jpegs()
    {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("oriventa-??????.jpg")}, QDir::Files);
    }

    TempWorkDir work;
    QByteArray saved_tmpdir_;
    bool had_tmpdir_ = false;
};
