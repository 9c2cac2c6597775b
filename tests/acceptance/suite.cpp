#include "suite.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <sqlite3.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define ORIVENTA_ACCEPTANCE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORIVENTA_ACCEPTANCE_UNDER_TSAN 1
#endif
#endif

namespace acceptance {

namespace {
Suite* g_suite = nullptr;

bool write_json(const QString& path, const QJsonObject& object)
{
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(object).toJson()) > 0 && f.commit();
}
} // namespace

Suite& Suite::get()
{
    return *g_suite;
}

void Suite::SetUp()
{
#ifdef ORIVENTA_ACCEPTANCE_UNDER_TSAN
    // The journeys read the real window off screenshots with our own text
    // recognition while the program keeps its own clock (the first-use tip
    // stands ten seconds, a notice a few). Under ThreadSanitizer both the
    // program and the recognition run several times slower, so a journey
    // would miss what stood only for a while, and the six-minute suite would
    // outgrow the run's time. In that build the program's threads are
    // checked by program_tests and app_tests, which start it as a process.
    unavailable_ = QStringLiteral("the journeys do not run in the ThreadSanitizer build");
    return;
#endif
    for (const char* tool : {"Xvfb", "xdotool", "import", "ffmpeg", "convert"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            unavailable_ = QStringLiteral("%1 is not installed (tools/setup.sh installs it)").arg(QLatin1String(tool));
            return;
        }
    const QString bin = qEnvironmentVariable("ORIVENTA_TEST_BIN_DIR");
    if (!QFileInfo(bin + QStringLiteral("/Oriventa")).isExecutable()) {
        unavailable_ = QStringLiteral("no built program in ORIVENTA_TEST_BIN_DIR (%1)").arg(bin);
        return;
    }
    tmp_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oriventa-acceptance-XXXXXX"));
    const QString root = QDir(tmp_->path()).canonicalPath();
    inst_.root = root;
    inst_.install = root + QStringLiteral("/install");
    inst_.data = root + QStringLiteral("/data");
    inst_.home = root + QStringLiteral("/home");
    inst_.artifacts = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::currentPath()) +
                      QStringLiteral("/test_artifacts/acceptance");
    QDir(inst_.artifacts).removeRecursively();
    for (const QString& d : {inst_.install + QStringLiteral("/model"), inst_.home + QStringLiteral("/Desktop"),
                             root + QStringLiteral("/run"), root + QStringLiteral("/tmp"), inst_.artifacts})
        QDir().mkpath(d);
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The program folder as the installation lays it out: the program, its
    // picture-loader program and its video module (hard links keep the
    // build's files; a copy where links fail), the text-recognition models
    // beside them, the generated stand-ins as the embedding and detection
    // models.
    for (const char* name : {"Oriventa", "oriventa_picture_loader", "liboriventa_video_reader.so"}) {
        const QString from = bin + QLatin1Char('/') + QLatin1String(name);
        const QString to = inst_.install + QLatin1Char('/') + QLatin1String(name);
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 &&
            !QFile::copy(from, to)) {
            unavailable_ = QStringLiteral("cannot place %1 in %2").arg(from, inst_.install);
            return;
        }
    }
    QDir().mkpath(inst_.install + QStringLiteral("/models"));
    QFile::link(bin + QStringLiteral("/models/ocr"), inst_.install + QStringLiteral("/models/ocr"));
    const QString fixtures = QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR);
    const std::pair<const char*, const char*> models[] = {{"img_model.onnx", "img_model.onnx"},
                                                          {"txt_model.onnx", "txt_model.onnx"},
                                                          {"FaceRec.onnx", "FaceRec.onnx"},
                                                          {"img2_model.onnx", "yolox_planted.fernet"}};
    for (const auto& [name, source] : models)
        if (!QFile::copy(fixtures + QLatin1Char('/') + QLatin1String(source),
                         inst_.install + QStringLiteral("/model/") + QLatin1String(name))) {
            unavailable_ = QStringLiteral("missing stand-in model ") + QLatin1String(source);
            return;
        }
    // The text-recognition engine's models where the wizard looks for them
    // (a user downloads them when switching the engine on).
    for (const auto& [name, source] : {std::pair{"det.onnx", "ch_PP-OCRv4_det_infer.onnx"},
                                       std::pair{"rec.onnx", "ch_PP-OCRv4_rec_infer.onnx"}})
        if (!QFile::copy(bin + QStringLiteral("/models/ocr/") + QLatin1String(source),
                         inst_.install + QStringLiteral("/model/") + QLatin1String(name))) {
            unavailable_ = QStringLiteral("missing text-recognition model ") + QLatin1String(source);
            return;
        }
    // The text model's vocabulary, where the build puts it beside the program
    // (the one a description search reads; the stand-in text model's).
    if (!QFile::copy(bin + QStringLiteral("/myvocab.txt"), inst_.install + QStringLiteral("/myvocab.txt"))) {
        unavailable_ = QStringLiteral("the build put no myvocab.txt beside the program");
        return;
    }
    QJsonObject settings;
    settings.insert(QStringLiteral("all_data_folder"), inst_.data);
    settings.insert(QStringLiteral("thumbnail_folder"), inst_.data + QStringLiteral("/thumbnail"));
    settings.insert(QStringLiteral("data_index_folder"), inst_.data + QStringLiteral("/index"));
    settings.insert(QStringLiteral("temp_folder"), inst_.data + QStringLiteral("/temp"));
    if (!write_json(inst_.install + QStringLiteral("/settings.json"), settings)) {
        unavailable_ = QStringLiteral("cannot write settings.json");
        return;
    }

    library_ = make_test_library(root + QStringLiteral("/photos"));
    if (!library_.error.isEmpty()) {
        unavailable_ = QStringLiteral("cannot make the test pictures: ") + library_.error;
        return;
    }
    x_ = std::make_unique<XServer>();
    if (!x_->ok())
        unavailable_ = x_->error();
}

void Suite::TearDown()
{
    x_.reset();
    tmp_.reset();
}

long long Suite::count(const QString& sql) const
{
    const QString db = inst_.database();
    if (!QFile::exists(db))
        return 0;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return -1;
    }
    sqlite3_busy_timeout(handle, 5000);
    long long n = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return n;
}

QStringList Suite::strings(const QString& sql) const
{
    QStringList out;
    const QString db = inst_.database();
    if (!QFile::exists(db))
        return out;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return out;
    }
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.append(text ? QString::fromUtf8(text) : QString());
        }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return out;
}

QJsonValue Suite::setting_value(const QString& key) const
{
    QFile f(inst_.install + QStringLiteral("/settings.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(key);
}

void Suite::set_setting_value(const QString& key, const QJsonValue& value) const
{
    QFile f(inst_.install + QStringLiteral("/settings.json"));
    QJsonObject o;
    if (f.open(QIODevice::ReadOnly))
        o = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    o.insert(key, value);
    write_json(inst_.install + QStringLiteral("/settings.json"), o);
}

// Registered before main() runs the tests.
const bool g_registered = [] {
    g_suite = new Suite;
    ::testing::AddGlobalTestEnvironment(g_suite);
    return true;
}();

} // namespace acceptance
