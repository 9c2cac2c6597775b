// Writes the small seed inputs of the fuzz targets with the program's own
// writers, so the seeds are valid in exactly the forms the parsers expect:
//   make_seeds <tests/fuzz folder>
// Run once when a format changes; the outputs are committed.
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/libs/media/batch_data.h"
#include "modules/model_inference/fernet.h"
#include "modules/search_module/search/index_journal.h"
#include "modules/workers/frame_io_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace {

QString g_root;

void put(const QString& target, const QString& name, const QByteArray& bytes)
{
    const QString folder = g_root + QLatin1Char('/') + target + QStringLiteral("/corpus");
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

QByteArray jpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return out;
}

// A JPEG up to the end of its first scan header, where its image data would
// begin.
QByteArray up_to_scan_data(const QByteArray& jpeg)
{
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const qsizetype length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        if (uchar(jpeg[at + 1]) == 0xDA)
            return jpeg.left(at + 2 + length);
        at += 2 + length;
    }
    return jpeg;
}

QByteArray progressive_jpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 4, 90));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return out;
}

QByteArray frame_bytes(const WorkerMessage& message)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    QString error;
    frame_io::write_frame(fds[1], message, frame_io::Deadline(5000), &error);
    close(fds[1]);
    QByteArray out;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, n);
    close(fds[0]);
    return out;
}

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An input of the index_journal target: flags, the folder file's length,
// the folder file, the journal.
QByteArray journal_seed(int flags, const QByteArray& file, const QByteArray& journal)
{
    QByteArray seed;
    seed.append(char(flags));
    seed.append(char(file.size() & 0xff));
    seed.append(char((file.size() >> 8) & 0xff));
    return seed + file + journal;
}

void index_journal_seeds()
{
    const QString scratch = QDir::tempPath() + QStringLiteral("/oriventa-seeds-") + QString::number(::getpid());
    QDir().mkpath(scratch);
    const QString index = scratch + QStringLiteral("/7.index");
    const std::unique_ptr<faiss::Index> map = new_id_map_index(4);
    const float two[8] = {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
    const faiss::Index::idx_t ids[2] = {1, 2};
    map->add_with_ids(2, two, ids);
    ContentStamp base;
    write_index_atomically(*map, index, &base);
    const float third[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    IndexJournal::append_add(index, base, {3}, third, 4);
    IndexJournal::append_remove(index, base, {1});
    const QByteArray file = file_bytes(index);
    const QByteArray journal = file_bytes(journal_path(index));
    const QString target = QStringLiteral("index_journal");
    put(target, QStringLiteral("file_and_journal"), journal_seed(0, file, journal));
    put(target, QStringLiteral("journal_alone"), journal_seed(1, QByteArray(), journal));
    put(target, QStringLiteral("folder_file_only"), journal_seed(0, file, QByteArray()));
    put(target, QStringLiteral("cut_file"), journal_seed(0, file.left(file.size() / 2), journal));
    put(target, QStringLiteral("torn_record"), journal_seed(0, file, journal.left(journal.size() - 5)));
    // A record whose sizes overflow 64 bits, and one of values that are no numbers.
    const std::uint32_t overflow[3] = {1, 0xFFFFFFFFu, 0xFFFFFFFEu};
    put(target, QStringLiteral("overflow_record"),
        journal_seed(0, file, journal.left(20) + "OVJR" + QByteArray(reinterpret_cast<const char*>(overflow), 12)
                                  + QByteArray(8, '\0')));
    // Whole records of no identifiers at all: an addition of no vectors
    // (its width 0) read by the identifier reader alone, and a removal of
    // nothing after the file's own header.
    const auto empty_record = [](std::uint32_t type) {
        const std::uint32_t fields[3] = {type, 0, 0};
        const QByteArray body(reinterpret_cast<const char*>(fields), 12);
        std::uint64_t h = 1469598103934665603ULL;
        for (const char c : body)
            h = (h ^ std::uint8_t(c)) * 1099511628211ULL;
        return QByteArray("OVJR") + body + QByteArray(reinterpret_cast<const char*>(&h), 8);
    };
    put(target, QStringLiteral("record_of_no_vectors"),
        journal_seed(1, QByteArray(1, '\0'), QByteArray("OVJ2") + QByteArray(16, '\0') + empty_record(1)));
    put(target, QStringLiteral("removal_of_nothing"), journal_seed(0, file, journal.left(20) + empty_record(2)));
    IndexJournal::remove(index);
    const float nan[4] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    IndexJournal::append_add(index, base, {4}, nan, 4);
    put(target, QStringLiteral("nan_record"), journal_seed(0, file, file_bytes(journal_path(index))));
    QDir(scratch).removeRecursively();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <tests/fuzz folder>\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);

    // Thumbnails: with a full record, with an empty block, and cut short.
    const Json record = {{"file_info", nullptr}, {"coord", "0,32,0,24,0.9,1;"}, {"file_path", "/a/1.jpg"},
                         {"width", 32}, {"height", 24},
                         {"palette", Json::array({Json::array({12, 34, 56})})},
                         {"ocr_results", Json::array({Json::array({Json::array({Json::array({1, 2}), Json::array({3, 4}),
                                                                                 Json::array({5, 6}), Json::array({7, 8})}),
                                                                   "文字 text", 0.9})})}};
    const QByteArray thumb = jpeg_with_exif(jpeg(32, 24), make_exif_dict(QSize(32, 24), record));
    put(QStringLiteral("exif"), QStringLiteral("record.jpg"), thumb);
    put(QStringLiteral("exif"), QStringLiteral("empty_block.jpg"), jpeg_with_exif(jpeg(8, 8), empty_exif_block()));
    put(QStringLiteral("exif"), QStringLiteral("cut.jpg"), thumb.left(thumb.size() / 2));
    // Image data that ends before the picture, and a progressive one cut late.
    put(QStringLiteral("exif"), QStringLiteral("scan_header_only.jpg"), up_to_scan_data(jpeg(32, 24)));
    const QByteArray progressive = progressive_jpeg(48, 32);
    put(QStringLiteral("exif"), QStringLiteral("progressive_cut.jpg"), progressive.left(progressive.size() * 2 / 3));
    put(QStringLiteral("exif"), QStringLiteral("record_text"), QByteArray("J") + QByteArray::fromStdString(record.dump()));

    // Worker frames: a picture batch with two pictures and an error, the final record.
    BatchData batch;
    batch.img_paths = {QStringLiteral("/a/1.jpg"), QStringLiteral("/a/2.png")};
    QImage one(3, 2, QImage::Format_RGB888);
    one.fill(Qt::red);
    QImage two(1, 1, QImage::Format_RGB888);
    two.fill(Qt::blue);
    batch.batch = {one, two};
    batch.set_error(QStringLiteral("/a/3.jpg"), QStringLiteral("图片加载失败或格式不正确"));
    put(QStringLiteral("framing"), QStringLiteral("batch"), frame_bytes(encode_batch_data(batch)));
    put(QStringLiteral("framing"), QStringLiteral("final"),
        frame_bytes(encode_batch_data(final_batch_record(QStringLiteral("image")))));
    BatchData video;
    video.file_type = QStringLiteral("video");
    video.total_seconds = 3.5;
    video.frame_seconds = QList<double>{0.0, 1.0};
    video.img_paths = {QStringLiteral("/v.mp4"), QStringLiteral("/v.mp4")};
    video.batch = {two, two};
    video.save = true;
    put(QStringLiteral("framing"), QStringLiteral("video"), frame_bytes(encode_batch_data(video)));

    // Fernet: a good token of the fixture key, and a damaged one.
    const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    const auto token = oriventa::fernet::encrypt_at(key, "model bytes", 499162800, std::string(16, '\x01'));
    put(QStringLiteral("fernet"), QStringLiteral("good"), QByteArray::fromStdString(*token.bytes));
    QByteArray damaged = QByteArray::fromStdString(*token.bytes);
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    put(QStringLiteral("fernet"), QStringLiteral("damaged"), damaged);

    // Folder files and their journals, as the save process writes them and cut or forged.
    index_journal_seeds();
    return 0;
}
