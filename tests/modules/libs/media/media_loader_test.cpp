/*
 * Runs the picture loader as a real separate process over files made in a temporary directory and
 * checks what comes back through next(). Batches arrive as records in path order, with pictures
 * that could not be read listed as errors; a normal run then gives one end marker and a final
 * record whose done flag is set. The collect helper drains that sequence, and the tests compare it
 * with the files they wrote. Other tests cut the sequence short by a kill, a stop event or a start
 * failure. The last ones cover the encoding of records and the shared memory slots, which stay
 * taken as long as a decoded picture lives.
 */
#include "media_test_support.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/media/picture_arena.h"

#include "time_scale.h"

#include <QCborMap>
#include <QElapsedTimer>

#include <csignal>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Loader = MediaTest;

// What one drained loader gave. A normal run fills final_record and leaves iteration_ended false,
// because collect stops at the done record; iteration_ended is set only when next() returned
// nothing first.
struct Collected {
    std::vector<BatchData> records;
    int end_markers = 0;
    std::optional<BatchData> final_record;
    bool iteration_ended = false;
};

// Calls next() until the done record, the end of the iteration or max_steps, whichever comes
// first. Each batch and the end marker cost one step each, so a test expecting more than about 48
// batches must raise max_steps or the final record is never reached.
Collected collect(CustomDataLoader& loader, int max_steps = 50)
{
    Collected c;
    for (int i = 0; i < max_steps; ++i) {
        auto item = loader.next();
        if (!item) {
            c.iteration_ended = true;
            break;
        }
        // Tested before record.done, so an end marker is only counted and the loop goes on to the
        // final record behind it.
        if (item->is_end_marker()) {
            ++c.end_markers;
            continue;
        }
        if (item->record.done) {
            c.final_record = item->record;
            break;
        }
        c.records.push_back(item->record);
    }
    return c;
}

// With batches of 10, the broken files at 3, 12 and 21 fall one into each batch, so every record
// must carry both pictures and an error.
TEST_F(Loader, TwentyFivePicturesWithThreeBroken)
{
    QStringList paths;
    // Only the bytes of this picture are used, for the truncated file below; it is not in the list
    // given to the loader.
    const QString good = make_picture(QStringLiteral("ref.jpg"), 40, 30);
    QFile ref(good);
    ASSERT_TRUE(ref.open(QIODevice::ReadOnly));
    const QByteArray jpeg = ref.readAll();
    // The index is padded to two digits and also sets the width (60 + i), so a loaded picture can
    // be matched to its file name later: p07 is 67 pixels wide.
    for (int i = 0; i < 25; ++i) {
        if (i == 3)
            paths << work.write(QStringLiteral("p03_empty.jpg"), QByteArray());
        else if (i == 12)
            paths << work.write(QStringLiteral("p12_cut.jpg"), jpeg.left(50));
        else if (i == 21)
            paths << work.write(QStringLiteral("p21_text.gif"), "GIF? no");
        else
            paths << make_picture(QStringLiteral("p%1.%2").arg(i, 2, 10, QChar(u'0')).arg(i % 2 ? u"png" : u"jpg"),
                                  60 + i, 40, i % 2 ? "PNG" : "JPG");
    }
    QElapsedTimer timer;
    timer.start();
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), 10);
    ASSERT_GT(loader.loader_pid(), 0);
    const Collected c = collect(loader);
    EXPECT_LT(timer.elapsed(), scaled_ms(8000));

    ASSERT_EQ(c.records.size(), 3u);
    // Pictures and errors together fill a batch: a broken file uses up its place and is not
    // replaced by the next path.
    const int sizes[] = {10, 10, 5};
    QStringList seen;
    for (size_t b = 0; b < 3; ++b) {
        const BatchData& r = c.records[b];
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.file_type, QStringLiteral("image"));
        EXPECT_TRUE(r.bug.isEmpty());
        EXPECT_EQ(r.img_paths.size(), r.batch.size());
        EXPECT_EQ(r.img_paths.size() + r.errors.size(), sizes[b]);
        seen << r.img_paths;
        for (const auto& e : r.errors)
            seen << e.first;
        for (qsizetype i = 0; i < r.batch.size(); ++i) {
            const QImage& img = r.batch[i];
            // The base name without its leading p is the index, for example p07 gives 7.
            const int index = QFileInfo(r.img_paths[i]).baseName().mid(1).toInt();
            EXPECT_EQ(img.size(), QSize(60 + index, 40));
            EXPECT_EQ(img.format(), QImage::Format_RGB888);
            // Byte 3 * 50 is the red value of pixel 50, which lies inside even the narrowest
            // picture of 60. The margin of 6 leaves room for JPEG loss.
            EXPECT_NEAR(int(img.constScanLine(20)[3 * 50]), 50, 6); // red = x
        }
    }
    // Sorted on both sides, this shows that each path turned up exactly once, either as loaded or
    // as an error.
    seen.sort();
    QStringList all = paths;
    all.sort();
    EXPECT_EQ(seen, all);
    EXPECT_EQ(c.records[0].error_for(paths[3]), QStringLiteral("图片加载失败或格式不正确"));
    EXPECT_EQ(c.records[1].error_for(paths[12]), QStringLiteral("图片加载失败或格式不正确"));
    EXPECT_EQ(c.records[2].error_for(paths[21]), QStringLiteral("无法读取文件"));
    EXPECT_EQ(c.end_markers, 1);
    ASSERT_TRUE(c.final_record);
    EXPECT_TRUE(c.final_record->done);
    EXPECT_TRUE(c.final_record->img_paths.isEmpty() && c.final_record->batch.isEmpty() && c.final_record->errors.isEmpty());
    EXPECT_EQ(c.final_record->bug, QString());
    // Closing twice must do no harm.
    loader.close();
    loader.close();
}

// Pictures that take a while each: a stand-in converter sleeps before it
// writes, and notes its pid.
QStringList slow_pictures(TempWorkDir& work, int count)
{
    const QString sample = work.file(QStringLiteral("sample.jpg"));
    QImage(16, 16, QImage::Format_RGB888).save(sample, "JPG");
    const QByteArray pids = work.file(QStringLiteral("converter.pids")).toUtf8();
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << work.write(QStringLiteral("slow%1.tga").arg(i), "stand-in");
    // The script appends its own pid, sleeps 0.3 seconds, and lets the empty for loop leave the
    // last argument in "last". That argument is the output; its "jpg:" prefix is cut off and the
    // sample picture is copied there. The contents of the .tga files therefore never matter.
    const QByteArray script = "echo $$ >> \"" + pids + "\"\nsleep 0.3\nfor last; do :; done\ncp \"" + sample.toUtf8()
                              + "\" \"${last#jpg:}\"\n";
    const QString path = work.write(QStringLiteral("loadData/load"), "#!/bin/sh\n" + script);
    // Without the execute bit the script could not be started as a program.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    return paths;
}

// Waits for each pid noted by the script to disappear, so a converter that outlives its loader
// fails the test. When there is no pid file to open, there is nothing to wait for.
void expect_converters_gone(TempWorkDir& work)
{
    QFile f(work.file(QStringLiteral("converter.pids")));
    if (!f.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) {
            EXPECT_TRUE(test_children::wait_gone(pid_t(line.trimmed().toLongLong()), scaled_ms(3000))) << "converter " << line.constData();
        }
}

// 20 pictures in pairs make 10 batches. One is taken before the kill, so fewer than 9 afterwards
// shows that the run was really cut off. A killed process sends no end marker, yet the reader
// still gets a final record, with the signal number in its bug text.
TEST_F(Loader, KilledLoaderGivesAnAbnormalFinalRecord)
{
    const QStringList paths = slow_pictures(work, 20);
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), 2);
    auto first = loader.next();
    ASSERT_TRUE(first && !first->is_end_marker());
    EXPECT_EQ(first->record.img_paths.size(), 2);
    ASSERT_EQ(::kill(pid_t(loader.loader_pid()), SIGKILL), 0);
    const Collected rest = collect(loader);
    EXPECT_LT(rest.records.size(), 9u);
    EXPECT_EQ(rest.end_markers, 0);
    ASSERT_TRUE(rest.final_record);
    EXPECT_EQ(rest.final_record->bug, QStringLiteral("loader process exited abnormally (signal %1)").arg(SIGKILL));
    expect_converters_gone(work);
}

// A stop set from another thread must end the iteration within a few steps, although most of the
// 10 batches are still to come, and must leave neither the loader process nor a converter running.
TEST_F(Loader, StopEventEndsTheLoaderPromptly)
{
    const QStringList paths = slow_pictures(work, 20);
    StopEvent stop;
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), 2, stop);
    auto first = loader.next();
    ASSERT_TRUE(first && !first->is_end_marker());
    QElapsedTimer timer;
    timer.start();
    // Set while a step waits for the next batch.
    std::thread setter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.set();
    });
    int steps = 0;
    // The limit of 30 steps lies above what 20 pictures can give, and only keeps a loader that
    // ignores the stop from looping here for ever.
    while (loader.next() && ++steps < 30) {
    }
    setter.join();
    EXPECT_LT(steps, 5);
    EXPECT_LT(timer.elapsed(), scaled_ms(2500));
    EXPECT_FALSE(loader.worker_process->is_running());
    // Asking again after the end gives nothing again.
    EXPECT_FALSE(loader.next());
    expect_converters_gone(work);
}

// An empty list is still a normal run with an end marker and a final record without a bug text. A
// stop that was set before the loader was built gives nothing at all, not even a final record.
TEST_F(Loader, EmptyListAndEarlyStop)
{
    QElapsedTimer timer;
    timer.start();
    CustomDataLoader empty(CustomDataset(QStringList{}), QStringLiteral("image"), 4);
    const Collected c = collect(empty);
    EXPECT_TRUE(c.records.empty());
    EXPECT_EQ(c.end_markers, 1);
    ASSERT_TRUE(c.final_record);
    EXPECT_EQ(c.final_record->bug, QString());
    EXPECT_LT(timer.elapsed(), scaled_ms(5000));

    StopEvent stop;
    stop.set();
    CustomDataLoader stopped(CustomDataset({make_picture(QStringLiteral("a.jpg"), 8, 8)}), QStringLiteral("image"), 1, stop);
    EXPECT_FALSE(stopped.next());
}

// A socket file at `path` (its descriptor stays open while the test runs).
struct SocketFile {
    explicit SocketFile(const QString& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed first, so the copied path is followed by a null byte; the strict size comparison
        // below keeps room for it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        if (fd >= 0 && size_t(native.size()) < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    ~SocketFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    // Stays false when the socket could not be made, the path is too long or bind failed; the test
    // asserts it before relying on the file.
    bool bound = false;
};

// Files named like pictures that are not regular files are never opened for
// reading: each fails with its reason at once, and the pictures around them
// load. (A named pipe held the loader in its open for ever.)
TEST_F(Loader, FilesThatAreNotRegularFilesFailWithTheirReasonsWithoutBeingOpened)
{
    const QString fifo = work.file(QStringLiteral("fifo.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const SocketFile socket(work.file(QStringLiteral("sock.png")));
    ASSERT_TRUE(socket.bound);
    const QString device = work.file(QStringLiteral("zero.jpg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    // A link is judged by what it points to: this one must give the reason for a pipe, and the
    // link to /dev/zero the reason for a device.
    const QString fifo_link = work.file(QStringLiteral("to_fifo.png"));
    ASSERT_TRUE(QFile::link(fifo, fifo_link));
    const QString dangling = work.file(QStringLiteral("dangling.jpg"));
    ASSERT_TRUE(QFile::link(work.file(QStringLiteral("nothing.jpg")), dangling));
    // Never created, so a missing file gets a different reason from a link whose target is
    // missing.
    const QString gone = work.file(QStringLiteral("gone.jpg"));
    const QString a = make_picture(QStringLiteral("a.jpg"), 30, 20);
    const QString b = make_picture(QStringLiteral("b.png"), 30, 20, "PNG");
    const struct {
        QString path;
        const char* reason;
    } refused[] = {{fifo, "不是普通文件（命名管道），未读取"},
                   {work.file(QStringLiteral("sock.png")), "不是普通文件（套接字），未读取"},
                   {device, "不是普通文件（设备），未读取"},
                   {fifo_link, "不是普通文件（命名管道），未读取"},
                   {dangling, "链接指向的文件不存在，未读取"},
                   {gone, "文件已不存在，可能在扫描期间被删除或移走"}};
    QStringList paths{a};
    for (const auto& r : refused)
        paths << r.path;
    paths << b;

    QElapsedTimer timer;
    timer.start();
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), 4);
    const Collected c = collect(loader);
    EXPECT_LT(timer.elapsed(), scaled_ms(15000));
    ASSERT_TRUE(c.final_record) << "the loader did not end";
    EXPECT_EQ(c.final_record->bug, QString());
    QStringList loaded;
    // Errors from all batches are merged here, so the check does not depend on which batch a path
    // fell into.
    BatchData all;
    for (const BatchData& r : c.records) {
        loaded << r.img_paths;
        for (const auto& [path, text] : r.errors)
            all.set_error(path, text);
    }
    EXPECT_EQ(loaded, (QStringList{a, b}));
    for (const auto& r : refused)
        EXPECT_EQ(all.error_for(r.path), QString::fromUtf8(r.reason)) << r.path.toStdString();
}

// One picture that takes longer than the read limit is given up with its
// reason; the loader goes on with the next ones and ends normally.
TEST_F(Loader, APictureThatTakesLongerThanTheReadLimitIsGivenUp)
{
    const QStringList slow = slow_pictures(work, 1);
    const QString after = make_picture(QStringLiteral("after.jpg"), 30, 20);
    const int saved = CustomDataLoader::picture_read_limit_ms();
    // The limit is a setting shared by all loaders. 100 ms is well below the script's 300 ms
    // sleep, and it appears as 0.1 seconds in the expected reason.
    CustomDataLoader::picture_read_limit_ms() = 100;
    CustomDataLoader loader(CustomDataset({slow[0], after}), QStringLiteral("image"), 1);
    // Put back straight after construction, before any assertion can leave the test; the loader
    // built above must therefore keep the limit it was constructed under.
    CustomDataLoader::picture_read_limit_ms() = saved;
    const Collected c = collect(loader);
    ASSERT_TRUE(c.final_record);
    EXPECT_EQ(c.final_record->bug, QString());
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].error_for(slow[0]), QStringLiteral("读取超时（超过 0.1 秒），未读取"));
    EXPECT_EQ(c.records[1].img_paths, QStringList{after});
    expect_converters_gone(work);
}

// A failed start is reported as a done record from the first next(), so a caller needs no separate
// path for it. Only the beginning of the text is compared, as the rest may carry details.
TEST_F(Loader, LoaderThatCannotStartSaysSo)
{
    set_worker_program(QStringLiteral("/nonexistent/oriventa"));
    CustomDataLoader loader(CustomDataset({QStringLiteral("x.jpg")}), QStringLiteral("image"), 1);
    auto item = loader.next();
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->record.done);
    EXPECT_TRUE(item->record.bug.startsWith(QStringLiteral("loader process could not start"))) << item->record.bug.toStdString();
}

TEST_F(Loader, BatchRecordsSurviveEncoding)
{
    BatchData r;
    r.file_type = QStringLiteral("video");
    r.save = true;
    r.total_seconds = 4.0;
    // A row of 7 pixels has 21 bytes of colour, which QImage pads to 24, so the round trip also
    // covers rows with padding.
    QImage img(7, 5, QImage::Format_RGB888);
    img.fill(QColor(1, 2, 3));
    r.batch = {img};
    r.img_paths = {QStringLiteral("/v/clip.mp4")};
    r.frame_seconds = QList<double>{3.0};
    r.set_error(QStringLiteral("/a"), QStringLiteral("first"));
    r.set_error(QStringLiteral("/b"), QStringLiteral("second"));
    // A second error for the same path replaces the text but keeps the place: /a stays ahead of /b
    // and reads "again".
    r.set_error(QStringLiteral("/a"), QStringLiteral("again"));
    QString error;
    const auto back = decode_batch_data(encode_batch_data(r), &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->save, std::optional<bool>(true));
    EXPECT_EQ(back->total_seconds, 4.0);
    EXPECT_EQ(*back->frame_seconds, QList<double>{3.0});
    EXPECT_EQ(back->errors, (QList<QPair<QString, QString>>{{QStringLiteral("/a"), QStringLiteral("again")},
                                                              {QStringLiteral("/b"), QStringLiteral("second")}}));
    ASSERT_EQ(back->batch.size(), 1);
    EXPECT_EQ(back->batch[0], img);
    // Pins the order of the encoded map as well: "done" must be its first key.
    EXPECT_EQ(encode_batch_data(r).body.toMap().keys().first().toString(), QStringLiteral("done"));

    WorkerMessage broken = encode_batch_data(r);
    QCborMap m = broken.body.toMap();
    // A number in place of a path must make the whole record fail to decode, rather than be turned
    // into text.
    m.insert(QStringLiteral("img_paths"), QCborArray{1});
    broken.body = m;
    EXPECT_FALSE(decode_batch_data(broken, &error));
}

// Whether the picture's pixels lie in the loader's shared memory.
bool in_arena(const QImage& picture, const PictureArena& arena)
{
    const uchar* first = arena.slot_data(0);
    const uchar* end = arena.slot_data(arena.slot_count() - 1) + arena.slot_bytes();
    return picture.constBits() >= first && picture.constBits() < end;
}

TEST_F(Loader, PicturesComeThroughSharedMemoryAsTheyDecode)
{
    // The pictures arrive through the loader's shared memory, bit for bit
    // what decoding them here gives, also when decoded no larger than a
    // shorter side of 224 needs.
    QStringList paths;
    for (int i = 0; i < 9; ++i)
        paths << make_picture(QStringLiteral("p%1.%2").arg(i).arg(i % 3 ? u"jpg" : u"png"), 900 + 10 * i, 600,
                              i % 3 ? "JPG" : "PNG");
    // 0 decodes at full size. With 224, a JPEG 600 high can be halved to 300 but not quartered to
    // 150, so a width of 910 becomes 455; the PNG files at every third index keep their full
    // width.
    for (const int read_side : {0, 224}) {
        SCOPED_TRACE("read side " + std::to_string(read_side));
        const CustomDataset dataset(paths, read_side);
        CustomDataLoader loader(dataset, QStringLiteral("image"), 4);
        ASSERT_TRUE(loader.arena);
        const Collected c = collect(loader);
        // Nine pictures in batches of 4 give records of 4, 4 and 1; the index i runs on across
        // them.
        ASSERT_EQ(c.records.size(), 3u);
        int i = 0;
        for (const BatchData& r : c.records)
            for (qsizetype k = 0; k < r.batch.size(); ++k, ++i) {
                EXPECT_EQ(r.img_paths[k], paths[i]);
                EXPECT_TRUE(in_arena(r.batch[k], *loader.arena)) << i;
                EXPECT_TRUE(r.batch[k] == dataset.item(i).picture) << i;
                EXPECT_EQ(r.batch[k].width(), read_side ? (i % 3 ? (900 + 10 * i) / 2 : 900 + 10 * i) : 900 + 10 * i)
                    << i;
            }
        EXPECT_EQ(i, 9);
    }
}

TEST_F(Loader, WhileTheScanHoldsEverySlotPicturesComeThroughTheQueue)
{
    // Every record held (a scan far behind): once the slots are taken the
    // records come inline, none is lost, and the slots are free again when
    // the records go.
    const int n = CustomDataLoader::kArenaSlots + 5;
    QStringList paths;
    for (int i = 0; i < n; ++i)
        paths << make_picture(QStringLiteral("q%1.jpg").arg(i), 64, 48 + i);
    CustomDataLoader loader(CustomDataset(paths), QStringLiteral("image"), 1);
    ASSERT_TRUE(loader.arena);
    // The default of 50 steps might not cover n records plus the end marker and the final record.
    // Keeping all records in c is what holds the slots.
    Collected c = collect(loader, 3 * n);
    ASSERT_EQ(int(c.records.size()), n);
    int through_slots = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(c.records[size_t(i)].batch.size(), 1);
        // A reference, not a copy, so that no other picture is left holding a slot when the
        // records are cleared below.
        const QImage& picture = c.records[size_t(i)].batch[0];
        EXPECT_EQ(picture.size(), QSize(64, 48 + i));
        through_slots += in_arena(picture, *loader.arena) ? 1 : 0;
    }
    EXPECT_EQ(through_slots, CustomDataLoader::kArenaSlots);
    // The loader has ended: what it took is held here, and comes back.
    EXPECT_EQ(loader.arena->take_slot(0), -1);
    c.records.clear();
    EXPECT_EQ(loader.arena->take_slot(0), 0);
}

TEST(BatchDataSlots, ARecordNamingItsPicturesWronglyIsRefusedAndHoldsNoSlot)
{
    // One process plays both sides of an arena: a record written into a slot
    // reads back bit for bit; every way of naming the slot or its pictures
    // wrongly makes the record malformed, and leaves the slot free.
    QString error;
    const auto arena = PictureArena::create(4, 64 * 1024, &error);
    ASSERT_TRUE(arena) << error.toStdString();
    BatchData record;
    // A row has 40 * 3 = 120 bytes, already a multiple of 4, so the loop fills every byte. Both
    // pictures, 3600 and 600 bytes, fit into one slot of 65536.
    QImage picture(40, 30, QImage::Format_RGB888);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x)
            picture.scanLine(y)[x] = uchar(x * 7 + y);
    record.batch = {picture, picture.copy(0, 0, 20, 10)};
    record.img_paths = {QStringLiteral("/a.jpg"), QStringLiteral("/b.jpg")};
    const WorkerMessage sent = encode_batch_data(record, arena.get());
    ASSERT_TRUE(sent.attachments.isEmpty()) << "the pictures went inline";
    {
        const auto got = decode_batch_data(sent, &error, arena.get());
        ASSERT_TRUE(got) << error.toStdString();
        ASSERT_EQ(got->batch.size(), 2);
        EXPECT_TRUE(got->batch[0] == record.batch[0]);
        EXPECT_TRUE(got->batch[1] == record.batch[1]);
        // Held while the pictures live: the loader cannot take the slot.
        const QImage kept = got->batch[1];
        EXPECT_FALSE(decode_batch_data(sent, &error, arena.get())) << "the same slot twice";
    }
    // Works on a copy of the sent message, so each case differs from a valid record in one respect
    // only.
    const auto tampered = [&](const std::function<void(QCborMap&)>& change) {
        WorkerMessage m = sent;
        QCborMap body = m.body.toMap();
        change(body);
        m.body = body;
        return m;
    };
    // A picture reference: its byte offset in the slot, then width and height.
    const auto picture_ref = [](qint64 offset, qint64 w, qint64 h) {
        return QCborValue(QCborKnownTags(0x4f525653), QCborArray{offset, w, h});
    };
    // The arena has slots 0 to 3, so 9 lies outside. Offset 64000 plus 3600 bytes passes the
    // slot's 65536, and offset 3 is not a multiple of 4. The second reference in these batches
    // keeps the number of pictures equal to the two paths, so the refusal comes from the first.
    const struct Case {
        const char* what;
        WorkerMessage message;
        PictureArena* arena;
    } cases[] = {
        {"no arena", sent, nullptr},
        {"a slot outside", tampered([](QCborMap& b) { b[QStringLiteral("picture_slot")] = 9; }), arena.get()},
        {"no slot named", tampered([](QCborMap& b) { b.remove(QStringLiteral("picture_slot")); }), arena.get()},
        {"past the slot's end",
         tampered([&](QCborMap& b) { b[QStringLiteral("batch")] = QCborArray{picture_ref(64 * 1000, 40, 30), picture_ref(0, 1, 1)}; }),
         arena.get()},
        {"not on a row boundary",
         tampered([&](QCborMap& b) { b[QStringLiteral("batch")] = QCborArray{picture_ref(3, 40, 30), picture_ref(0, 1, 1)}; }),
         arena.get()},
        {"a negative side",
         tampered([&](QCborMap& b) { b[QStringLiteral("batch")] = QCborArray{picture_ref(0, -40, 30), picture_ref(0, 1, 1)}; }),
         arena.get()},
    };
    const int slot = sent.body.toMap().value(QStringLiteral("picture_slot")).toInteger();
    for (const Case& c : cases) {
        // Cleared each time, so the text checked below belongs to this case.
        error.clear();
        EXPECT_FALSE(decode_batch_data(c.message, &error, c.arena)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
        // Nothing holds the slot after a refused record.
        const auto again = arena->lease(slot, &error);
        EXPECT_TRUE(again) << c.what << ": " << error.toStdString();
    }
}

} // namespace
