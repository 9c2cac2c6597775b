#pragma once
// A library folder made by the test, the stand-in models installed where the
// analysis looks for them, the scanning helper as worker program, and the
// checks of what a job leaves behind.

#include "process_tree.h"
#include "env_var.h"
#include "library_invariants.h"
#include "../save_data_processs/scan_test_support.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/workers/worker_process.h"

#include <opencv2/videoio.hpp>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <csignal>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace scan_e2e {

using namespace scan_test;

// A file made under a name that is not valid text: the working folder's own
// removal goes by text names and cannot remove it, so it goes by its bytes.
struct RawNameFile {
    QByteArray path;
    ~RawNameFile() { ::unlink(path.constData()); }
};

// A folder inside the test's working folder, made if missing.
inline QByteArray folder_in(const TempWorkDir& work, const QString& relative)
{
    QDir().mkpath(work.file(relative));
    return QFile::encodeName(work.file(relative));
}

inline QByteArray fixture(const QString& name)
{
    QFile f(QDir(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR)).filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + name.toStdString());
    return f.readAll();
}

inline QString make_video(const QString& path, int seconds, int seed)
{
    QDir().mkpath(QFileInfo(path).path());
    cv::VideoWriter writer(path.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                           cv::Size(64, 48));
    for (int i = 0; i < seconds * 5; ++i)
        writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar((seed * 40) % 256, (i * 9) % 256, 128)));
    writer.release();
    return path;
}

// Children of `pid` started as the given worker role.
inline std::vector<qint64> worker_children(qint64 pid, const QString& role)
{
    std::vector<qint64> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 child = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest[1].toLongLong() != pid)
            continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(child));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().split('\0').contains(role.toUtf8()))
            out.push_back(child);
    }
    return out;
}

class ScanE2ETest : public WorkDirTest {
protected:
    void SetUp() override
    {
        set_worker_program(QStringLiteral(ORIVENTA_SCAN_TEST_HELPER));
        work.write(QStringLiteral("model/img_model.onnx"), fixture(QStringLiteral("img_model.onnx")));
        work.write(QStringLiteral("model/FaceRec.onnx"), fixture(QStringLiteral("FaceRec.onnx")));
        work.write(QStringLiteral("model/img2_model.onnx"), fixture(QStringLiteral("yolox_planted.fernet")));
        QDir().mkpath(work.file(QStringLiteral("lib")));
        folder_path = resolve_folder_path(work.file(QStringLiteral("lib")));
    }

    Json import_record(qint64 id = 4242) const
    {
        Json r = Json::object();
        r["folder_id"] = id;
        r["folder_path"] = folder_path.toStdString();
        r["folder_time"] = get_update_time(folder_path).toStdString();
        r["scan_or_in"] = "in";
        r["is_imageSearch"] = 1;
        r["is_mainBody"] = false;
        r["mainBody_select"] = Json::object();
        r["is_face"] = false;
        r["is_ocr"] = false;
        r["is_color"] = false;
        return r;
    }

    QString picture(const QString& relative, unsigned seed, int w = 96, int h = 64)
    {
        const QString path = folder_path + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(noise(w, h, seed).save(path));
        return path;
    }

    // Waits for the end of the running job: true when it ended normally.
    std::optional<bool> wait_job(QSignalSpy& ended, int timeout_ms = 180000)
    {
        const int before = ended.size();
        QElapsedTimer t;
        t.start();
        while (ended.size() == before && t.elapsed() < timeout_ms)
            ended.wait(200);
        if (ended.size() == before)
            return std::nullopt;
        return ended.last().at(0).toBool();
    }

    // Whether the job's last record says that it found nothing new.
    static bool found_nothing_new(const QSignalSpy& progress)
    {
        return !progress.isEmpty()
               && progress.last().at(0).toMap().value(QStringLiteral("label_text")).toString()
                      == QStringLiteral("扫描完成，没有找到新文件");
    }

    struct Stored {
        std::map<QString, std::vector<Row>> rows; // relative path -> rows
        std::multiset<qint64> index;
    };
    Stored stored(qint64 id = 4242)
    {
        Stored s;
        for (const Row& r : file_rows(sql, id))
            s.rows[r.file_path].push_back(r);
        s.index = index_ids(id);
        return s;
    }

    QString thumbnail(const QString& full_path, qint64 id = 4242) const
    {
        return get_thumbnail_path(id, folder_path, full_path, false);
    }

    // What must hold after every job, finished or killed.
    void check_invariants(const QStringList& files, bool final_round, qint64 id = 4242)
    {
        const auto stored_folder = library_invariants::read_stored_folder(
            setting_text("data_index_folder") + QStringLiteral("/img.db"), index_file(id), id);
        library_invariants::expect_sound(
            stored_folder, folder_path, files, [&](const QString& file) { return thumbnail(file, id); }, final_round);
    }

    QString folder_path;
    // Temporary files of the test and of every worker it starts stay inside
    // the working folder, which goes with the test.
    EnvVar tmpdir{"TMPDIR", folder_in(work, QStringLiteral("tmp"))};
    KnowledgeBaseManager sql;
    EnvVar model_key{"ORIVENTA_MODEL_DET", fixture(QStringLiteral("detector_fixture.key"))};
    EnvVar face_key{"ORIVENTA_FACE_DET_KEY", fixture(QStringLiteral("detector_fixture.key"))};
    EnvVar offset{"ORIVENTA_weight_offset", QByteArray::number(double(ORIVENTA_FIXTURE_WEIGHT_OFFSET), 'g', 17)};
};

} // namespace scan_e2e
