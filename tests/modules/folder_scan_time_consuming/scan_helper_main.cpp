// A worker-capable program for the scanning tests: the program's roles (scan,
// save, picture loader, counting, search) plus the test roles, through the real
// worker dispatch.
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/libs/media/media_worker_roles.h"
#include "modules/save_data_processs/save_data.h"
#include "modules/save_data_processs/save_sql_data.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/workers/worker_main.h"
#include "test_worker_roles.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSaveFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// ORIVENTA_TEST_HOLD_LOADERS=<file>: the picture loaders of a scan run in
// this program, and each waits before its first picture until <file> exists
// (ten minutes at most). A scan then stands with its save process and its
// loaders alive for as long as a test needs them, on any machine; killed,
// the scan takes its loaders with it as it would take working ones.
bool hold_picture_loaders()
{
    const char* release = std::getenv("ORIVENTA_TEST_HOLD_LOADERS");
    if (!release || !*release)
        return false;
    const WorkerRole* loader = find_worker_role(QString::fromLatin1(kImageLoaderRole));
    if (!loader)
        return false;
    register_worker_role(QString::fromLatin1(kImageLoaderRole),
                         [load = *loader, file = QFile::decodeName(release)](WorkerContext& context) {
                             const QDeadlineTimer limit(10 * 60 * 1000);
                             while (!QFile::exists(file) && !limit.hasExpired())
                                 QThread::msleep(20);
                             return load(context);
                         });
    return true;
}

// ORIVENTA_TEST_ANALYSIS_MS=<ms>: each batch's analysis in a scan takes at
// least this long (the real pipeline, then a wait), as a folder of large
// pictures does on a slow machine: an import then stands at work long enough
// to be stopped and resumed part-way.
class PacedAnalyser : public BatchAnalyser {
public:
    PacedAnalyser(std::unique_ptr<BatchAnalyser> inner, int ms) : inner_(std::move(inner)), ms_(ms) {}
    std::optional<AnalysedBatch> get_feature_data(const BatchData& batch, const Json& recognition_param) override
    {
        const QDeadlineTimer paced(ms_);
        auto result = inner_->get_feature_data(batch, recognition_param);
        QThread::msleep(quint64(std::max<qint64>(0, paced.remainingTime())));
        return result;
    }

private:
    std::unique_ptr<BatchAnalyser> inner_;
    int ms_;
};

void pace_analysis()
{
    const int ms = qEnvironmentVariableIntValue("ORIVENTA_TEST_ANALYSIS_MS");
    if (ms <= 0)
        return;
    set_batch_analyser_factory([ms](bool need_GPU) -> std::unique_ptr<BatchAnalyser> {
        return std::make_unique<PacedAnalyser>(make_pipeline_analyser(need_GPU), ms);
    });
}

// ORIVENTA_TEST_HOLD_STAGED=<file>: a save process of a scan, once a
// batch's thumbnails are staged and before any is put in place, writes its
// process id to <file> and waits there until <file>.release exists (ten
// minutes at most). A test that sees <file> knows the process stands in that
// moment, and kills it there, whatever the machine's load.
void hold_when_staged()
{
    const char* note = std::getenv("ORIVENTA_TEST_HOLD_STAGED");
    if (!note || !*note)
        return;
    set_thumbnails_staged_hook([file = QFile::decodeName(note)] {
        // Complete or not there: the test never reads half a number.
        QSaveFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QByteArray::number(qint64(::getpid())));
            out.commit();
        }
        const QString release = file + QStringLiteral(".release");
        const QDeadlineTimer limit(10 * 60 * 1000);
        while (!QFile::exists(release) && !limit.hasExpired())
            QThread::msleep(5);
    });
}

} // namespace

int main(int argc, char** argv)
{
    register_media_worker_roles();
    register_scan_worker_roles();
    register_save_worker_roles();
    register_count_worker_roles();
    register_search_worker_roles();
    register_test_worker_roles();
    pace_analysis();
    hold_when_staged();
    if (!hold_picture_loaders())
        use_picture_loader_program(); // as the program does
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("scan test helper: start me in worker mode\n", stderr);
    return 1;
}
