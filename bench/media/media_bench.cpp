// Decodes a folder of generated 12 to 24 megapixel pictures (JPEG and PNG,
// mixed) three ways: in this process on one thread, through the loader
// process, and through the loader process while the receiver is busy with a
// simulated inference step. Prints pictures per second, the transfer cost of
// the loader's records against decode time, and how long a busy receiver
// waited for pictures.
//
//     media_bench [pictures=12] [batch_size=2]

#include "../bench_args.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/media_worker_roles.h"
#include "modules/workers/worker_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <thread>

namespace {

// Even pictures are JPEG and odd ones PNG. As the sizes repeat every four, the 4000x3000 and
// 4800x3200 pictures are always JPEG and the other two sizes always PNG.
QStringList make_pictures(const QString& folder, int count)
{
    const QSize sizes[] = {{4000, 3000}, {6000, 4000}, {4800, 3200}, {5000, 3750}};
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QSize s = sizes[i % 4];
        QImage image(s, QImage::Format_RGB888);
        for (int y = 0; y < s.height(); ++y) {
            uchar* row = image.scanLine(y);
            for (int x = 0; x < s.width(); ++x) {
                // The three channels follow different patterns, and `i` shifts two of them so that
                // pictures of equal size still differ.
                row[3 * x] = uchar((x * 7 + y * 3 + i * 31) & 0xff);
                row[3 * x + 1] = uchar(((x ^ y) + i) & 0xff);
                row[3 * x + 2] = uchar((x * y / 97) & 0xff);
            }
        }
        const bool png = i % 2 == 1;
        const QString path = QDir(folder).filePath(QStringLiteral("pic%1.%2").arg(i).arg(png ? u"png" : u"jpg"));
        // For PNG, Qt reads the quality as a compression setting: a high value means a larger,
        // lightly compressed file, with no loss of pixels.
        image.save(path, png ? "PNG" : "JPG", png ? 90 : 92);
        paths << path;
    }
    return paths;
}

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Keeps the thread computing instead of sleeping, so it occupies a core as real work would. The
// volatile variable stops the compiler from dropping the loop, and the clock is read once per
// 1,000 additions, so the end may be overshot by one such block.
void busy_for(double s)
{
    QElapsedTimer t;
    t.start();
    volatile double sink = 0;
    while (seconds(t) < s)
        for (int i = 0; i < 1000; ++i)
            sink = sink + i * 0.5;
}

struct LoaderRun {
    double wall = 0;
    double waiting = 0; // time the receiver spent in next()
    int pictures = 0;
};

// Pulls records until the loader is finished, timing next() apart from the simulated work.
// `busy_per_picture` is in seconds; 0 measures the loader with a receiver that is always ready.
LoaderRun run_loader(const QStringList& paths, int batch_size, double busy_per_picture)
{
    LoaderRun run;
    QElapsedTimer wall;
    // Started before the loader is constructed, so the cost of setting it up counts in the wall
    // time.
    wall.start();
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), batch_size);
    for (;;) {
        QElapsedTimer wait;
        wait.start();
        auto item = loader.next();
        run.waiting += seconds(wait);
        if (!item)
            break;
        // An end marker carries no pictures and does not finish the run; only an empty item or a
        // `done` record does.
        if (item->is_end_marker())
            continue;
        if (item->record.done) {
            if (!item->record.bug.isEmpty())
                std::printf("loader bug: %s\n", qPrintable(item->record.bug));
            break;
        }
        run.pictures += int(item->record.batch.size());
        // Scaled by the batch's real size, so a short last batch costs less and the total work
        // equals `busy_per_picture` times `pictures`.
        if (busy_per_picture > 0)
            busy_for(busy_per_picture * double(item->record.batch.size()));
    }
    run.wall = seconds(wall);
    return run;
}

// Encode, send through a queue, receive and decode, for pictures already in
// memory: what the loader adds on top of decoding.
double transfer_seconds(const QList<QImage>& pictures)
{
    ProcessQueue q = make_process_queue(3);
    QElapsedTimer t;
    t.start();
    // Sending on a second thread lets encoding and decoding overlap, so the result is elapsed
    // time, not the sum of both sides.
    std::thread sender([&] {
        for (const QImage& img : pictures) {
            BatchData r;
            r.img_paths = {QStringLiteral("/x")};
            r.batch = {img};
            q.sender->put(encode_batch_data(r));
        }
    });
    // One get() for each put(): the counts must match, as nothing else tells this loop when to
    // stop.
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        QueueGet got = q.receiver->get(-1);
        QString error;
        auto record = decode_batch_data(got.message, &error);
        if (!record)
            std::printf("transfer error: %s\n", qPrintable(error));
    }
    // Needed before returning: the thread uses `q` and `pictures` by reference, and destroying a
    // joinable std::thread ends the program.
    sender.join();
    return seconds(t);
}

} // namespace

int main(int argc, char** argv)
{
    // Roles are registered before the next call asks for one. A result of 0 or more ends the
    // process with that status, ahead of the help check and the reading of PICTURES and BATCH; a
    // negative one lets the benchmark run.
    register_media_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    if (bench::asks_for_help(argc, argv, "usage: media_bench [PICTURES=12] [BATCH=2]\n"
                                       "Decodes generated 12-24 MP pictures in-process and through the loader process.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is no number, which is raised to 2, the smallest count that
    // includes both a JPEG and a PNG.
    const int count = argc > 1 ? std::max(2, atoi(argv[1])) : 12;
    const int batch_size = argc > 2 ? std::max(1, atoi(argv[2])) : 2;

    QTemporaryDir dir;
    std::printf("generating %d pictures (12-24 MP, JPEG and PNG)...\n", count);
    const QStringList paths = make_pictures(dir.path(), count);

    QElapsedTimer t;
    t.start();
    // Kept in memory so that the transfer test below measures no decoding of files.
    QList<QImage> decoded;
    for (const QString& p : paths) {
        ImageReadContext context(p);
        const ImageOpenResult opened = context.open();
        if (opened.ok())
            decoded << opened.image;
    }
    const double in_process = seconds(t);
    const double per_picture = in_process / count;
    std::printf("in-process, one thread: %6.2f pictures/s (%.0f ms per picture)\n", count / in_process,
                per_picture * 1000);

    const double transfer = transfer_seconds(decoded);
    std::printf("record transfer (encode, queue, decode): %.1f ms per picture = %.1f %% of decode time\n",
                transfer / count * 1000, 100.0 * transfer / in_process);

    const LoaderRun loader = run_loader(paths, batch_size, 0);
    std::printf("loader process:          %6.2f pictures/s, ratio to in-process %.2f\n", loader.pictures / loader.wall,
                in_process / loader.wall);

    // The simulated step lasts as long as one in-process decode per picture, so a loader that
    // keeps pace leaves little waiting after the first batch.
    const LoaderRun busy = run_loader(paths, batch_size, per_picture);
    const double busy_total = per_picture * busy.pictures;
    // The wait is reduced by the decode time of one batch, and not below zero, before it is set
    // against the receiver's work. With 0.2 s per picture, batches of 2, 12 pictures and 0.7 s
    // waited: (0.7 - 0.4) / 2.4 = 12.5 %.
    std::printf("loader, busy receiver:   %6.2f pictures/s, wall %.2f s for %.2f s of receiver work; "
                "receiver waited %.2f s (%.0f %% of one decode per picture after the first batch)\n",
                busy.pictures / busy.wall, busy.wall, busy_total, busy.waiting,
                100.0 * std::max(0.0, busy.waiting - per_picture * batch_size) / std::max(1e-9, busy_total));
    return 0;
}
