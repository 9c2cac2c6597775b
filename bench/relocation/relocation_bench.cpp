// Moves a generated data folder (thumbnails in nested folders, index files,
// a database) to another file system two ways and prints both times and
// their ratio: `cp -a` followed by `sync`, and the relocation itself (list,
// journal, mark, every file copied with its checksum and synced, checked by
// size, settings switched, every original compared byte for byte with its
// copy and removed), with `mv` followed by `sync` beside them (it removes
// the originals too). The source lies under --dir (the temporary folder's
// disk by default), the target under --target (/dev/shm by default, a tmpfs).
//
//     relocation_bench [--files 1572] [--kb 24] [--dir DIR] [--target DIR] [--rounds 3] [--threads T]

#include "../bench_args.h"
#include "modules/settings/setting_manager.h"
#include "modules/window_utils/settings_window/data_relocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: relocation_bench [--files N=1572] [--kb KB=24] [--dir DIR] [--target DIR] [--rounds R=3]\n"
    "                        [--threads T=the program's pool]\n"
    "Moves a data folder of N files (KB each on average) from DIR to another file system (TARGET, /dev/shm by\n"
    "default) with the relocation, copies it with cp -a followed by sync and moves it with mv; prints the\n"
    "medians and their ratios.\n";

void write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

// A data folder laid out as the program lays it out: thumbnails by folder
// id and sub-folder, index files and a database under index/, a few
// temporary pictures.
void make_data(const QString& root, int files, int kb)
{
    QDir(root).removeRecursively();
    for (int i = 0; i < files; ++i) {
        const int bytes = std::max(64, kb * 1024 / 2 + (i * 7919) % (kb * 1024));
        QByteArray b(bytes, '\0');
        for (int k = 0; k < bytes; k += 64)
            b[k] = char(i + k);
        QString rel;
        if (i % 100 == 0)
            rel = QStringLiteral("index/%1.index").arg(i);
        else if (i % 50 == 0)
            rel = QStringLiteral("temp/%1.jpg").arg(i);
        else
            rel = QStringLiteral("thumbnail/%1/%2/p%3.jpg.jpg").arg(i % 6).arg(i % 37).arg(i);
        write(root + QLatin1Char('/') + rel, b);
    }
    write(root + QStringLiteral("/index/img.db"), QByteArray(1 << 20, 'd'));
    QDir().mkpath(root + QStringLiteral("/thumbnail"));
    QDir().mkpath(root + QStringLiteral("/temp"));
    ::sync();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, kUsage))
        return 0;
    QCoreApplication app(argc, argv);
    int files = 1572, kb = 24, rounds = 3, threads = relocation::pool_size(int(std::thread::hardware_concurrency()));
    QString dir, target = QStringLiteral("/dev/shm");
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray key = argv[i];
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (key == "--files")
            files = std::max(1, value.toInt());
        else if (key == "--kb")
            kb = std::max(1, value.toInt());
        else if (key == "--threads")
            threads = std::max(1, value.toInt());
        else if (key == "--rounds")
            rounds = std::max(1, value.toInt());
        else if (key == "--dir")
            dir = value;
        else if (key == "--target")
            target = value;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!bench::folder_or_empty("relocation_bench", "--dir", dir) ||
        !bench::folder_or_empty("relocation_bench", "--target", target))
        return 2;
    QTemporaryDir work(dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/relocation_bench-XXXXXX")
                                     : dir + QStringLiteral("/relocation_bench-XXXXXX"));
    QTemporaryDir away(target + QStringLiteral("/relocation_bench-XXXXXX"));
    if (!work.isValid() || !away.isValid()) {
        std::fprintf(stderr, "relocation_bench: cannot make the working folders\n");
        return 1;
    }
    struct stat a {}, b {};
    if (::stat(QFile::encodeName(work.path()).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(away.path()).constData(), &b) != 0 || a.st_dev == b.st_dev) {
        std::fprintf(stderr, "relocation_bench: --dir and --target must lie on two file systems\n");
        return 2;
    }
    // The journal lies beside the settings file, in the working folder.
    QDir::setCurrent(work.path());
    SettingsManager::instance(work.path() + QStringLiteral("/settings.json"));
    const QString source = work.path() + QStringLiteral("/data");

    std::vector<double> cp_s, mv_s, ours_s, moving_at, moved_at, cleaning_at;
    for (int round = 0; round < rounds; ++round) {
        make_data(source, files, kb);
        const QString copy = away.path() + QStringLiteral("/cp%1").arg(round);
        QElapsedTimer clock;
        clock.start();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), source, copy}) != 0) {
            std::fprintf(stderr, "relocation_bench: cp -a failed\n");
            return 1;
        }
        ::sync();
        cp_s.push_back(double(clock.nsecsElapsed()) / 1e9);
        QDir(copy).removeRecursively();

        // mv removes every original as the relocation does: what the disk
        // asks for removals shows here.
        const QString mv_copy = away.path() + QStringLiteral("/mv%1").arg(round);
        clock.restart();
        if (QProcess::execute(QStringLiteral("mv"), {source, mv_copy}) != 0) {
            std::fprintf(stderr, "relocation_bench: mv failed\n");
            return 1;
        }
        ::sync();
        mv_s.push_back(double(clock.nsecsElapsed()) / 1e9);
        QDir(mv_copy).removeRecursively();
        make_data(source, files, kb);

        relocation::Folders from{source, source + QStringLiteral("/thumbnail"), source + QStringLiteral("/index"),
                                 source + QStringLiteral("/temp")};
        relocation::Plan plan;
        const QString moved = away.path() + QStringLiteral("/moved%1").arg(round);
        if (const QString why = relocation::prepare(from, moved, &plan); !why.isEmpty()) {
            std::fprintf(stderr, "relocation_bench: %s\n", qPrintable(why));
            return 1;
        }
        relocation::Hooks hooks;
        hooks.threads = threads;
        hooks.write_settings = [](const relocation::Folders&) { return true; };
        hooks.phase = [&](relocation::Phase p) {
            const double at = double(clock.nsecsElapsed()) / 1e9;
            if (p == relocation::Phase::Moving)
                moving_at.push_back(at);
            else if (p == relocation::Phase::Moved)
                moved_at.push_back(at);
            else if (p == relocation::Phase::Cleaning)
                cleaning_at.push_back(at);
        };
        clock.restart();
        const relocation::Result result = relocation::run(plan, hooks);
        ours_s.push_back(double(clock.nsecsElapsed()) / 1e9);
        if (!result.ok) {
            std::fprintf(stderr, "relocation_bench: the move failed: %s\n", qPrintable(result.error));
            return 1;
        }
        QDir(moved).removeRecursively();
    }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("data folder: %d files of about %d KB, %d rounds, %d threads (load %.1f)\n", files, kb, rounds, threads,
                load[0]);
    std::printf("cp -a + sync: %.3f s (median)\n", median(cp_s));
    std::printf("mv + sync: %.3f s (median)\n", median(mv_s));
    std::printf("relocation across file systems: %.3f s (median)\n", median(ours_s));
    std::printf("  of which: listing %.3f s, copies %.3f s, clean-up %.3f s (medians)\n", median(moving_at),
                median(moved_at) - median(moving_at), median(ours_s) - median(cleaning_at));
    std::printf("ratio relocation/(cp -a + sync): %.2f\n", median(ours_s) / median(cp_s));
    std::printf("ratio relocation/(mv + sync): %.2f\n", median(ours_s) / median(mv_s));
    return 0;
}
