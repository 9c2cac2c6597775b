/*
 * Checks single-frame reading and batch loading of videos against small clips written on the spot,
 * whose red value tells which frame came back. Most tests run the same path: make_video writes the
 * clip, get_frame_at_time or run_video_loader reads it, and drain gathers the loader's records for
 * comparison. The tests on library loading and on the module's folder start the helper program
 * instead and read its printed last line. The same clip names recur across tests because the
 * fixture gives each one its own working folder.
 */
#include "media_test_support.h"
#include "modules/libs/media/dataloader.h"
#include "modules/libs/media/get_frame_at_time.h"
#include "swapped_name.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstring>

namespace {

using Video = MediaTest;
using Kind = Prefetcher<BatchData>::Next::Kind;

// An MJPG video whose frame i is filled with red = (i * 2) % 256.
QString make_video(const QString& path, double fps, int frames)
{
    cv::VideoWriter writer(path.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                           cv::Size(64, 48));
    // EXPECT, since the ASSERT macros return void and cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(writer.isOpened());
    // The longest clip here has 120 frames, so red ends at 119 * 2 = 238 and does not wrap: each
    // value names one frame.
    for (int i = 0; i < frames; ++i) {
        // Mat takes rows first (48, 64) while the writer's Size takes width first (64, 48); both
        // must describe the same picture or the frame is not written.
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 90, (i * 2) % 256)); // B, G, R
        writer.write(frame);
    }
    // Finishes the file before its path is handed on, as the callers open it straight away.
    writer.release();
    return path;
}

// Collects what the loader hands out, the End item included, so an expected size is the number of
// records plus one.
std::vector<Prefetcher<BatchData>::Next> drain(Prefetcher<BatchData>& loader)
{
    std::vector<Prefetcher<BatchData>::Next> out;
    // The largest sequence expected here has 6 items; a loader that never ends stops at 100 and
    // fails the caller's size check instead of hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        auto next = loader.next();
        // Read before the move below, after which next must not be relied on.
        const bool end = next.kind == Kind::End;
        out.push_back(std::move(next));
        if (end)
            break;
    }
    return out;
}

TEST_F(Video, FrameAtAGivenSecond)
{
    const QString video = make_video(work.file(QStringLiteral("v25.avi")), 25, 100);
    // 2.5 s * 25 fps = 62.5, hence frame 62 with red 62 * 2 = 124. The tolerance of 12 leaves room
    // for JPEG loss and amounts to six frames either way.
    const QImage frame = get_frame_at_time(video, 2.5);
    ASSERT_FALSE(frame.isNull());
    EXPECT_EQ(frame.size(), QSize(64, 48));
    EXPECT_EQ(frame.format(), QImage::Format_RGB888);
    // Frame 62 or a neighbour: red about 124, in the first channel.
    EXPECT_NEAR(int(frame.constScanLine(20)[0]), 124, 12);
    // Blue was written as 40 in OpenCV's first channel and must arrive in the third: a picture
    // left in BGR order would fail here and on the red check.
    EXPECT_NEAR(int(frame.constScanLine(20)[2]), 40, 12);

    // Without a time the reader gives the first frame, whose red is 0.
    const QImage first = get_frame_at_time(video, std::nullopt);
    ASSERT_FALSE(first.isNull());
    EXPECT_NEAR(int(first.constScanLine(0)[0]), 0, 12);

    // 100 frames at 25 fps last 4 seconds, so second 10 lies past the end and gives a null image.
    EXPECT_TRUE(get_frame_at_time(video, 10.0).isNull());
    EXPECT_FALSE(get_frame_at_time(video, 1).isNull()); // the lock is free again
    EXPECT_TRUE(get_frame_at_time(work.file(QStringLiteral("missing.avi")), 0).isNull());
    // A time past the end and a file that does not open are logged with different texts, each
    // exactly once; the reads that succeed add neither.
    const QStringList log = work.log_lines();
    EXPECT_TRUE(log.filter(QStringLiteral("Error: Could not read frame at 10.0 seconds.")).size() == 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("Exception occurred: Error: Could not open video.")).size() == 1);
}

TEST_F(Video, TimesNoVideoReachesAreReadFailures)
{
    const QString video = make_video(work.file(QStringLiteral("v25.avi")), 25, 30);
    struct Row {
        double seconds;
        const char* shown;
    };
    // None of these fits an integer frame number, and converting such a double to an integer is
    // undefined in C++, so they must be turned away before that. Each row's text differs, which
    // keeps its log count of one independent of the other rows.
    const Row rows[] = {{std::nan(""), "nan"}, {HUGE_VAL, "inf"}, {1e300, "1e+300"}};
    for (const Row& row : rows) {
        EXPECT_TRUE(get_frame_at_time(video, row.seconds).isNull()) << row.shown;
        const QString line = QStringLiteral("Error: Could not read frame at %1 seconds.").arg(QString::fromLatin1(row.shown));
        EXPECT_EQ(work.log_lines().filter(line).size(), 1) << row.shown;
    }
    // The clip lasts 30 / 25 = 1.2 seconds, so 0.5 is a valid time: the refused ones must leave
    // the reader usable.
    EXPECT_FALSE(get_frame_at_time(video, 0.5).isNull());
}

TEST_F(Video, BatchesOfThreeAt25Fps)
{
    const QString video = make_video(work.file(QStringLiteral("v25.avi")), 25, 100);
    auto loader = run_video_loader(video, std::nullopt, 3, 3);
    ASSERT_TRUE(loader);
    const auto items = drain(*loader);
    // Seconds 0 to 3 in batches of three: one full record, a last one holding second 3, and End.
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[0].kind, Kind::Value);
    const BatchData& regular = items[0].value;
    EXPECT_FALSE(regular.done);
    // save stays unset on a regular record and is true on the last one.
    EXPECT_FALSE(regular.save.has_value());
    EXPECT_EQ(regular.file_type, QStringLiteral("video"));
    EXPECT_EQ(regular.total_seconds, 4.0);
    EXPECT_EQ(*regular.frame_seconds, (QList<double>{0, 1, 2}));
    // The path is repeated once per frame, keeping img_paths in step with batch and frame_seconds.
    EXPECT_EQ(regular.img_paths, QStringList(3, video));
    ASSERT_EQ(regular.batch.size(), 3);
    EXPECT_NEAR(int(regular.batch[1].constScanLine(5)[0]), 50, 12); // frame 25
    ASSERT_EQ(items[1].kind, Kind::Value);
    const BatchData& last = items[1].value;
    EXPECT_EQ(last.save, std::optional<bool>(true));
    EXPECT_EQ(last.total_seconds, 4.0);
    EXPECT_EQ(*last.frame_seconds, (QList<double>{3}));
    EXPECT_TRUE(last.errors.isEmpty());
    EXPECT_EQ(items[2].kind, Kind::End);
}

TEST_F(Video, FractionalFrameRateSamplesEachWholeSecondOnce)
{
    const QString video = make_video(work.file(QStringLiteral("v2997.avi")), 30000.0 / 1001.0, 120);
    {
        // Confirms that the file kept the fractional rate; with a rounded one the checks below
        // would not exercise it.
        cv::VideoCapture probe(video.toStdString());
        ASSERT_NEAR(probe.get(cv::CAP_PROP_FPS), 29.97, 0.01);
    }
    auto loader = run_video_loader(video, std::nullopt, 10, 3);
    ASSERT_TRUE(loader);
    const auto items = drain(*loader);
    // Four samples do not fill a batch of ten, so all of them arrive in the last record.
    ASSERT_EQ(items.size(), 2u);
    const BatchData& last = items[0].value;
    // Frames 0, 30, 60 and 90 begin seconds 0 to 3.
    EXPECT_EQ(*last.frame_seconds, (QList<double>{0, 1, 2, 3}));
    // 120 / 29.97 is about 4.004, floored to 4.
    EXPECT_EQ(last.total_seconds, 4.0);
    ASSERT_EQ(last.batch.size(), 4);
    EXPECT_NEAR(int(last.batch[1].constScanLine(0)[0]), 60, 12); // frame 30
    EXPECT_NEAR(int(last.batch[3].constScanLine(0)[0]), 180, 12); // frame 90
}

TEST_F(Video, BatchSizeOneAndExactMultiples)
{
    const QString video = make_video(work.file(QStringLiteral("v25.avi")), 25, 100);
    auto loader = run_video_loader(video, std::nullopt, 1, 2);
    const auto items = drain(*loader);
    // A batch that is full goes out at once, before it is known whether more frames follow. When
    // the frames divide evenly, the closing record with save set therefore comes empty.
    ASSERT_EQ(items.size(), 6u); // 4 regular, an empty last record, the end
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(*items[size_t(i)].value.frame_seconds, QList<double>{double(i)});
    EXPECT_TRUE(items[4].value.batch.isEmpty());
    EXPECT_EQ(items[4].value.save, std::optional<bool>(true));
}

TEST_F(Video, SlowRatesAreSampledAndUnreadableVideosBecomeFailures)
{
    // Below one frame per second every frame starts a second of its own.
    const QString slow = make_video(work.file(QStringLiteral("slow.avi")), 0.5, 4);
    double fps = 0;
    {
        cv::VideoCapture probe(slow.toStdString());
        fps = probe.get(cv::CAP_PROP_FPS);
    }
    // At 0.5 fps frame i begins second i / 0.5, giving 0, 2, 4 and 6. A writer that changed the
    // rate makes the test fail rather than skip these checks.
    if (fps > 0 && fps < 1) {
        auto loader = run_video_loader(slow, std::nullopt, 3, 2);
        const auto items = drain(*loader);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(*items[0].value.frame_seconds, (QList<double>{0, 2, 4}));
        EXPECT_EQ(*items[1].value.frame_seconds, (QList<double>{6}));
        EXPECT_TRUE(items[1].value.errors.isEmpty());
    } else {
        ADD_FAILURE() << "the writer did not keep a 0.5 fps rate: " << fps;
    }

    // Nothing that opens (garbage named like a video): one failure record for
    // the file, so it is stored as failed instead of vanishing.
    for (const char* name : {"broken.avi", "broken.mp4"}) {
        SCOPED_TRACE(name);
        const QString path = work.write(QString::fromLatin1(name), "not a video");
        auto broken = run_video_loader(path, std::nullopt, 3, 2);
        const auto items = drain(*broken);
        ASSERT_EQ(items.size(), 2u);
        ASSERT_EQ(items[0].kind, Kind::Value);
        EXPECT_TRUE(items[0].value.batch.isEmpty());
        ASSERT_EQ(items[0].value.errors.size(), 1);
        EXPECT_EQ(items[0].value.errors[0].first, path);
        EXPECT_EQ(items[1].kind, Kind::End);
    }
}

// The stream header of an AVI made by make_video rewritten to claim `rate`
// frames per second.
QString claim_frame_rate(const QString& path, quint32 rate)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return {};
    QByteArray bytes = f.readAll();
    // Finds the first stream header; make_video writes a single stream, so it is the video's.
    const qsizetype strh = bytes.indexOf("strh");
    if (strh < 0)
        return {};
    const quint32 one = 1;
    // The 8 bytes skipped are the chunk's id and size; 20 and 24 are field offsets in the header
    // behind them. The rate is dwRate / dwScale, so a scale of 1 makes `rate` the frames per
    // second. The bytes are copied in the machine's order, which must be little-endian as AVI is.
    std::memcpy(bytes.data() + strh + 8 + 20, &one, 4); // dwScale
    std::memcpy(bytes.data() + strh + 8 + 24, &rate, 4); // dwRate
    // The length is unchanged, so writing from the start replaces the whole file.
    f.seek(0);
    f.write(bytes);
    return path;
}

TEST_F(Video, AbsurdFrameRateEndsAtTheEndOfTheFile)
{
    const QString video = claim_frame_rate(make_video(work.file(QStringLiteral("fast.avi")), 25, 5), 2000000000u);
    ASSERT_FALSE(video.isEmpty());
    QElapsedTimer timer;
    timer.start();
    auto loader = run_video_loader(video, std::nullopt, 3, 2);
    ASSERT_TRUE(loader);
    const auto items = drain(*loader);
    // At two billion frames per second the next whole second lies far beyond the 5 frames present;
    // the limit catches a loader that steps towards it instead of stopping at the end of the file.
    EXPECT_LT(timer.elapsed(), 10000);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(items[0].kind, Kind::Value);
    EXPECT_EQ(items[0].value.save, std::optional<bool>(true));
    // Frames 0 to 4 all fall in second 0, which is sampled once.
    EXPECT_EQ(*items[0].value.frame_seconds, QList<double>{0});
}

TEST_F(Video, StopEventEndsTheSequence)
{
    const QString video = make_video(work.file(QStringLiteral("v25.avi")), 25, 100);
    StopEvent stop;
    // Set before the loader exists, so the outcome does not depend on timing: End comes first,
    // without even a closing record.
    stop.set();
    auto loader = run_video_loader(video, stop, 3, 2);
    EXPECT_EQ(loader->next().kind, Kind::End);
}

// Every process of the program links the media library, few read videos:
// OpenCV's video libraries (a quarter of a CPU-second to load) come with the
// first video only, and a process that never opens one does not load them.
TEST_F(Video, VideoLibrariesAreLoadedByTheFirstVideoOnly)
{
    const QString video = make_video(work.file(QStringLiteral("v.avi")), 25, 10);
    const QString not_a_video = work.file(QStringLiteral("n.avi"));
    QFile f(not_a_video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a video");
    // Closed here so that the text has reached the file before the helper process opens it.
    f.close();
    struct Row {
        QString path;
        const char* expected;
    } rows[] = {{video, "before 0 after 1 frame 64x48"}, {not_a_video, "before 0 after 1 frame 0x0"}};
    for (const Row& row : rows) {
        // Each row needs a new process: this test program calls OpenCV's video classes itself, so
        // its own state would show nothing.
        QProcess helper;
        helper.start(QStringLiteral(ORIVENTA_MEDIA_TEST_HELPER), {QStringLiteral("--video-frame"), row.path});
        ASSERT_TRUE(helper.waitForFinished(60000)) << row.path.toStdString();
        EXPECT_EQ(helper.exitCode(), 0);
        // The last line: timing and log lines come before it.
        const QList<QByteArray> lines = helper.readAllStandardOutput().trimmed().split('\n');
        EXPECT_EQ(lines.last().toStdString(), row.expected) << row.path.toStdString();
    }
}

// A program looks for the video module in its own folder and nowhere else:
// a copy installed without it reads no video (and loads no module from the
// folder where it was built, whoever may write there); with the module
// beside it, it reads them.
TEST_F(Video, AProgramTakesTheVideoModuleFromItsOwnFolderOnly)
{
    const QString video = make_video(work.file(QStringLiteral("v.avi")), 25, 10);
    const QString built = QFileInfo(QStringLiteral(ORIVENTA_MEDIA_TEST_HELPER)).absolutePath();
    // Makes sure the module was built, so that its absence from the install folder below is the
    // test's doing.
    ASSERT_TRUE(QFileInfo::exists(built + QStringLiteral("/liboriventa_video_reader.so")))
        << "the build lays the module beside its programs";
    const QString install = work.file(QStringLiteral("install"));
    QDir().mkpath(install);
    const QString program = install + QStringLiteral("/oriventa_media_test_helper");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORIVENTA_MEDIA_TEST_HELPER), program));
    // Runs the installed copy from its own folder and returns all it printed. Both calls are
    // alike, so a different result can only come from the module copied in between.
    const auto read_first_frame = [&] {
        QProcess helper;
        helper.setWorkingDirectory(install);
        helper.start(program, {QStringLiteral("--video-frame"), video});
        EXPECT_TRUE(helper.waitForFinished(60000));
        EXPECT_EQ(helper.exitCode(), 0);
        return helper.readAllStandardOutput();
    };

    const QByteArray without = read_first_frame();
    // The leading newline makes the match cover the whole last line.
    EXPECT_TRUE(without.trimmed().endsWith("\nbefore 0 after 0 frame 0x0")) << without.toStdString();
    EXPECT_TRUE(without.contains("the video module liboriventa_video_reader.so is missing next to the program"))
        << without.toStdString();

    ASSERT_TRUE(QFile::copy(built + QStringLiteral("/liboriventa_video_reader.so"),
                            install + QStringLiteral("/liboriventa_video_reader.so")));
    const QByteArray with = read_first_frame();
    EXPECT_TRUE(with.trimmed().endsWith("\nbefore 0 after 1 frame 64x48")) << with.toStdString();
}

TEST(FloorDivision, MatchesFloatFloorDivision)
{
    EXPECT_EQ(py_floordiv(58, 29.97), 1.0);
    EXPECT_EQ(py_floordiv(116, 29.97), 3.0);
    EXPECT_EQ(py_floordiv(100, 25.0), 4.0);
    // The double 0.1 is slightly more than a tenth, so it fits into 1 only nine whole times.
    // Flooring 1 / 0.1 would give 10, because the quotient is rounded up first.
    EXPECT_EQ(py_floordiv(1, 0.1), 9.0);
    EXPECT_EQ(frame_seconds_text(std::nullopt), QStringLiteral("0"));
    EXPECT_EQ(frame_seconds_text(2.5), QStringLiteral("2.5"));
    // Whole seconds keep their ".0", as in the "10.0 seconds" log line; a missing time is a plain
    // "0".
    EXPECT_EQ(frame_seconds_text(3), QStringLiteral("3.0"));
}

// Another program swaps a named pipe and the video over one name, again and
// again: the frame reader and the video batches read the file their check
// opened, the video or a refusal, and never wait in the pipe's open.
TEST_F(Video, AReaderOfANameSwappedWithAPipeReadsWhatItsCheckOpened)
{
    QByteArray bytes;
    {
        QFile file(make_video(work.file(QStringLiteral("made.avi")), 25, 30));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
    }
    // Counts refusals with any text other than the named pipe one; the batch reader below raises
    // it and the loop checks it after each row.
    int odd = 0;
    struct Row {
        const char* name;
        int times;
        // True when the video was read, false when the name was refused.
        std::function<bool(const QString&)> read;
    };
    const Row rows[] = {
        {"frame.avi", 300, [](const QString& p) { return get_frame_at_time(p, 0.5).size() == QSize(64, 48); }},
        {"batches.avi", 100,
         [&](const QString& p) {
             auto loader = run_video_loader(p, std::nullopt, 3, 3);
             if (!loader)
                 return false;
             const auto items = drain(*loader);
             if (items.empty() || items[0].kind != Kind::Value)
                 return false;
             const BatchData& first = items[0].value;
             if (first.errors.isEmpty())
                 return !first.batch.isEmpty() && first.batch[0].size() == QSize(64, 48);
             if (first.error_for(p) != QStringLiteral("不是普通文件（命名管道），未读取"))
                 ++odd;
             return false;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        odd = 0;
        const QString path = work.file(QString::fromLatin1(row.name));
        SwappedName name(QFile::encodeName(path).toStdString(), bytes.toStdString());
        // Stands before the capture starts, as a return from here would otherwise leave it open.
        ASSERT_TRUE(name.made());
        testing::internal::CaptureStdout();
        const SwappedName::Outcome got = name.read_repeatedly(row.times, [&] { return row.read(path); });
        // Ends the capture before the checks, so that their failure messages are shown, and before
        // the next row, as gtest allows one stdout capture at a time.
        testing::internal::GetCapturedStdout();
        expect_swaps_survived(got, row.times, "the video");
        EXPECT_EQ(odd, 0);
    }
}

} // namespace
