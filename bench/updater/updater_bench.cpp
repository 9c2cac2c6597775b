// Applies one update package to an installation of generated files two ways:
// the updater's check and apply (whole-package checks with every member read
// through, staging copy, backup, fsynced atomic replacement, journal) and a plain libzip extraction straight over the
// folder (no checks, no backup, no fsync). Prints both times and their ratio.
//
//     updater_bench [files=2000] [kilobytes per file=16]

#include "../bench_args.h"
#include "updater/installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

#include <cstdio>
#include <vector>

namespace {

void write(const QString& path, const QByteArray& data)
{
    // section(0, -2) drops the last path part, so "/t/install/lib3/file3.bin" gives
    // "/t/install/lib3"; the folder must exist first because QFile::open makes none.
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

// Each byte follows from the file index and its position, so every run works on the same data.
// content(0) begins 0, 31, 62 and content(1) begins 7, 38, 69; the mask keeps values within 0 to
// 127.
QByteArray content(int i, int bytes)
{
    QByteArray b(bytes, '\0');
    for (int k = 0; k < bytes; ++k)
        b[k] = char((k * 31 + i * 7) & 0x7f);
    return b;
}

// Clears the old tree first, so that each timed pass starts from the same files. The index modulo
// 20 spreads them over folders: file 23 goes to lib3.
void make_install(const QString& root, int files, int bytes)
{
    QDir(root).removeRecursively();
    for (int i = 0; i < files; ++i)
        write(QStringLiteral("%1/lib%2/file%3.bin").arg(root).arg(i % 20).arg(i), content(i, bytes));
}

// Builds an archive whose paths match those of make_install, with content(i + 1) where the
// installation holds content(i), so each file changes while its size stays the same.
bool make_package(const QString& path, int files, int bytes)
{
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    // libzip reads the source buffers only in zip_close, and the last argument 0 of
    // zip_source_buffer leaves their ownership here; this vector must therefore live until the
    // archive is closed.
    std::vector<QByteArray> keep;
    keep.reserve(size_t(files) + 1);
    for (int i = 0; i < files; ++i) {
        keep.push_back(content(i + 1, bytes));
        zip_source_t* src = zip_source_buffer(z, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
        zip_file_add(z, QStringLiteral("lib%1/file%2.bin").arg(i % 20).arg(i).toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
    }
    keep.push_back(QByteArray());
    // An empty member that is no installed file; raw_extract skips it by this same name, so the
    // two must agree.
    zip_file_add(z, "deleted_files.txt", zip_source_buffer(z, "", 0, 0), 0);
    return zip_close(z) == 0;
}

// The plain way: every member written over its path.
bool raw_extract(const QString& zip_path, const QString& root)
{
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(zip_path).constData(), ZIP_RDONLY, &err);
    if (!z)
        return false;
    char buf[1 << 16];
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(zip_get_name(z, zip_uint64_t(i), 0));
        if (name == QLatin1String("deleted_files.txt"))
            continue;
        const QString path = root + QLatin1Char('/') + name;
        QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
        QFile out(path);
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (!f || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // A 100 KB member arrives as 65536 and then 36864 bytes; the next read returns 0 and ends
        // the loop.
        for (zip_int64_t got; (got = zip_fread(f, buf, sizeof buf)) > 0;)
            out.write(buf, got);
        zip_fclose(f);
    }
    // The archive was only read, so it is let go without writing anything back.
    zip_discard(z);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: updater_bench [FILES=2000] [KB_PER_FILE=16]\n"
                                       "Applies a package of FILES files through the updater and extracts it with plain libzip.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int bytes = (argc > 2 ? std::atoi(argv[2]) : 16) * 1024;
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/install");
    const QString package = tmp.path() + QStringLiteral("/update.zip");
    if (!make_package(package, files, bytes)) {
        std::fprintf(stderr, "cannot write the package\n");
        return 1;
    }

    make_install(root, files, bytes);
    QElapsedTimer clock;
    clock.start();
    if (!raw_extract(package, root)) {
        std::fprintf(stderr, "plain extraction failed\n");
        return 1;
    }
    const double raw_s = clock.nsecsElapsed() / 1e9;

    // The plain extraction has already put the new contents in place; rebuilding gives the updater
    // the same old files to replace.
    make_install(root, files, bytes);
    updater::Installer installer(root, QStringLiteral("updater"));
    updater::Failure error;
    // Restarted only now, so that neither the rebuilding nor the installer's construction counts.
    clock.restart();
    // As the updater does it: the whole package read through before the
    // program is ended, then the apply.
    if (!installer.check(package, &error) || !installer.apply(package, &error)) {
        std::fprintf(stderr, "apply failed: %s\n", qPrintable(error.logged));
        return 1;
    }
    const double ours_s = clock.nsecsElapsed() / 1e9;

    std::printf("package: %d files of %d KB\n", files, bytes / 1024);
    std::printf("plain libzip extraction over the folder: %.3f s\n", raw_s);
    std::printf("check and apply (whole-package read, staging, backup, fsync, journal): %.3f s\n", ours_s);
    // Above 1 the updater is slower: 1.5 s against 0.5 s prints 3.00.
    std::printf("ratio checked/plain: %.2f\n", ours_s / raw_s);
    return 0;
}
