// The update offer against a local HTTP server: every outcome a real host can
// produce, reuse of a package on disk, windows closed or replaced while the
// package comes, a stop at shutdown, and the hand-over to a stand-in updater
// that records how it was started.

#include "update_download_fixture.h"

#include "app/update_recovery.h"
#include "download_server.h"
#include "queued_spy.h"
#include "slow_disk.h"
#include "fluent/theme.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "screen_checks.h"
#include "temp_workdir.h"
#include "time_scale.h"
#include "process_memory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace update_download_test;

TEST_F(UpdateDownloadTest, ShowsTheOfferedVersionAndNotes)
{
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/file/p.zip?size=10")), md5_of("x")), nullptr,
                                settings());
    EXPECT_EQ(window.ui->version->text(), QStringLiteral("Windows客户端 V3.1.0 版本"));
    EXPECT_TRUE(window.ui->textEdit->toPlainText().contains(QStringLiteral("更快的搜索")));
    EXPECT_TRUE(window.ui->textEdit->isReadOnly());
    EXPECT_EQ(window.minimumSize(), QSize(409, 445));
    EXPECT_EQ(window.maximumSize(), QSize(409, 445));
    // Frameless alone: without a parent Qt makes it a plain window, not a dialog.
    EXPECT_EQ(window.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    EXPECT_TRUE(QFileInfo(work.file(QStringLiteral("update_zip_folder"))).isDir());
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
    EXPECT_EQ(window.get_zip_file_path(QUrl(QStringLiteral("https://h.example/3.1/setup.zip?x=1"))),
              package(QStringLiteral("setup.zip")));

    // A number for a version, and no notes, are shown all the same.
    Json data = offer(server.url(QStringLiteral("/file/p.zip")), md5_of("x"));
    data["latest_version"] = 4;
    data.erase("description");
    UpdateDownloadWindow other(data, nullptr, settings());
    EXPECT_EQ(other.ui->version->text(), QStringLiteral("Windows客户端 V4 版本"));
}

// A chunked reply that goes on with `fill` after the text `head`.
QString chunked(const char* head, const char* fill)
{
    return QStringLiteral("/chunked/p.zip?head=%1&fill=%2")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(head))), QString::fromLatin1(fill));
}

// The whole reply is `text`.
QString raw(const char* text)
{
    return QStringLiteral("/raw/p.zip?text=") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(text)));
}

constexpr const char* kMalformed = "下载 p.zip 失败：服务器的回复格式错误";

TEST_F(UpdateDownloadTest, OutcomesOfTheServer)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    const QString good = md5_of(body);
    struct Case {
        const char* name;
        QString path;
        QString md5;
        bool ready;
        int downloads;         // attempts that downloaded
        const char* message;   // part of the warning when it fails
        bool indeterminate;    // no usable size announced
        qint64 offer_size = -1;  // the size the offer names
        bool part_kept = false;  // a broken-off transfer left for the next window
        // The least pause before each further request (the server's own
        // time included).
        QList<int> min_gaps_ms = {};
        // Asked over TLS, of a certificate nobody trusts or of one trusted.
        enum class Tls { No, Untrusted, Trusted } tls = Tls::No;
    };
    const QString size = QStringLiteral("?size=%1").arg(kSize);
    const Case cases[] = {
        {"good package", QStringLiteral("/file/p.zip") + size, good, true, 1, "", false},
        {"upper-case digest", QStringLiteral("/file/p.zip") + size, good.toUpper(), true, 1, "", false},
        // The same server sends the same bytes again.
        {"wrong digest", QStringLiteral("/file/p.zip") + size, md5_of("other"), false, 1, "MD5校验失败", false},
        // What cannot heal is asked for once.
        {"404", QStringLiteral("/status/404/p.zip"), good, false, 1, "404", false},
        {"403", QStringLiteral("/status/403/p.zip"), good, false, 1, "403", false},
        {"redirect loop", QStringLiteral("/redirect/9/file/p.zip") + size, good, false, 1, "重定向次数过多", false},
        {"untrusted certificate", QStringLiteral("/file/p.zip") + size, good, false, 1, "下载 p.zip 失败", false, -1,
         false, {}, Case::Tls::Untrusted},
        {"https to http", QStringLiteral("/moved/p.zip?to=") +
                              QString::fromLatin1(QUrl::toPercentEncoding(server.url(QStringLiteral("/file/p.zip") + size))),
         good, false, 1, "拒绝从 https 重定向到 http", false, -1, false, {}, Case::Tls::Trusted},
        // What may heal is asked for again after a growing pause, or after
        // the pause the server asks for; later than a person waits, never.
        {"503", QStringLiteral("/status/503/p.zip"), good, false, 3, "503", false, -1, false, {100, 200}},
        {"503, Retry-After: 1", QStringLiteral("/status/503/p.zip?retry_after=1"), good, false, 3, "503", false, -1,
         false, {1000, 1000}},
        {"503, Retry-After: 120", QStringLiteral("/status/503/p.zip?retry_after=120"), good, false, 1, "503", false},
        // A broken-off transfer is continued from the bytes it kept.
        {"cut-off body", QStringLiteral("/cut/p.zip") + size, good, false, 3, "不完整", false, -1, true, {100, 200}},
        {"no length", QStringLiteral("/nolength/p.zip") + size, good, true, 1, "", true},
        // Ended by the close with no size stated anywhere: bytes nothing
        // vouched for as whole broke off like a cut with a stated size, and
        // are fetched again, never taken for whole bytes that differ.
        {"no length, cut short each time", QStringLiteral("/nolength/p.zip?size=%1").arg(kSize / 2), good, false, 3,
         "收到的 150000 字节与更新信息中的MD5校验值不符，可能没有收完整", true, -1, false, {100, 200}},
        {"redirect", QStringLiteral("/redirect/2/file/p.zip") + size, good, true, 1, "", false},
        {"stall", QStringLiteral("/stall/p.zip") + size + QStringLiteral("&after=1000"), good, false, 3, "超时", false,
         -1, true},
        {"empty body", QStringLiteral("/empty/p.zip"), md5_of(QByteArray()), false, 1, "空文件", true},
        // A byte every 100 ms never stalls the transfer, and would take hours.
        {"trickle", QStringLiteral("/trickle/p.zip") + size + QStringLiteral("&ms=100"), good, false, 3, "太慢", false,
         -1, true},
        // A chunked body without end (the route gives up after 64 MiB): cut
        // at the largest package, or at the size the offer names, and not
        // asked for again.
        {"endless body", QStringLiteral("/endless/p.zip?limit=%1").arg(qint64(64) << 20), good, false, 1,
         "服务器没有声明大小，发送的数据超过上限 8388608 字节仍未结束，已停止下载", true},
        {"endless body, the offer's size", QStringLiteral("/endless/p.zip?limit=%1").arg(qint64(64) << 20), good, false,
         1, "服务器没有声明大小，发送的数据多于应有的 300000 字节，已停止下载", true, kSize},
        {"good package of the offer's size", QStringLiteral("/nolength/p.zip") + size, good, true, 1, "", true, kSize},
        // A length other than the offer's is refused at the headers, once.
        {"length other than the offer's", QStringLiteral("/file/p.zip") + size, good, false, 1,
         "服务器声明的大小 300000 字节与应有的 300001 字节不符", false, kSize + 1},
        // One chunk larger than any package: refused at its size line, once.
        {"one huge chunk of zeros", chunked("7fffffffffffffff\r\n", "zeros"), good, false, 1,
         "服务器没有声明大小，发送的数据超过上限 8388608 字节仍未结束，已停止下载", true},
        {"a 4 GiB chunk of garbage", chunked("100000000\r\n", "garbage"), good, false, 1,
         "服务器没有声明大小，发送的数据多于应有的 300000 字节，已停止下载", true, kSize},
        // Framing that is no framing, sent without end: malformed at once,
        // not asked for again.
        {"chunk size -5", chunked("-5\r\n", "zeros"), good, false, 1, kMalformed, true},
        {"chunk size with a space before it", chunked(" 5 ; x\r\n", "garbage"), good, false, 1, kMalformed, true},
        {"chunk size of 17 digits", chunked("10000000000000000\r\n", "zeros"), good, false, 1, kMalformed, true},
        {"chunk size past 63 bits", chunked("ffffffffffffffff\r\n", "zeros"), good, false, 1, kMalformed, true},
        {"chunk size zz", chunked("zz\r\n", "zeros"), good, false, 1, kMalformed, true},
        {"chunk size line without end", chunked("5;", "letters"), good, false, 1, kMalformed, true},
        {"trailer lines without end", chunked("5\r\nhello\r\n0\r\n", "lines"), good, false, 1, kMalformed, true},
        {"header line without end", QStringLiteral("/headers/p.zip?fill=line"), good, false, 1, kMalformed, false},
        // Bytes keep coming within one header line that never ends: they
        // are bytes all the same, and no header.
        {"header line trickling without end", QStringLiteral("/headers/p.zip?fill=line&ms=20"), good, false, 1,
         kMalformed, false},
        {"header lines without end", QStringLiteral("/headers/p.zip?fill=lines"), good, false, 1, kMalformed, false},
        {"invalid length", raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"), good, false, 1, kMalformed,
         false},
        {"no HTTP reply", raw("garbage\r\n\r\n"), good, false, 1, kMalformed, false},
        // A host that sends its compressed copy whatever is asked: refused at
        // its headers, once, before any digest.
        {"gzip body", raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"), good, false, 1,
         "下载 p.zip 失败：服务器发送的是经过 gzip 编码（压缩）的数据，而不是文件本身", false},
        // The same sent slowly: bytes keep coming, nothing of the file does;
        // the time runs all the same.
        {"header lines trickling without end", QStringLiteral("/headers/p.zip?fill=lines&ms=20"), good, false, 1,
         kMalformed, false},
        {"chunk size line trickling without end", chunked("5;", "letters") + QStringLiteral("&ms=20"), good, false, 1,
         kMalformed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(work.file(QStringLiteral("update_zip_folder"))).removeRecursively();
        warnings.clear();
        const QString route = c.path.section(QLatin1Char('?'), 0, 0);
        const DownloadServer& host = c.tls == Case::Tls::No ? server : tls;
        const int before = requests_for(host, route);
        const QSslConfiguration trusted_before = QSslConfiguration::defaultConfiguration();
        if (c.tls == Case::Tls::Trusted) {
            QSslConfiguration trusting = trusted_before;
            trusting.addCaCertificates({tls.certificate()});
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        const auto untrust = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trusted_before); });

        UpdateDownloadSettings s = settings();
        // A handshake takes a while on a loaded machine under a sanitizer.
        if (c.tls != Case::Tls::No)
            s.download.transfer_timeout_ms = scaled_ms(5000);
        UpdateDownloadWindow window(offer(host.url(c.path), c.md5, c.offer_size), nullptr, s);
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
        QSignalSpy downloads(&window, &UpdateDownloadWindow::download_attempt_started);
        QSignalSpy shown(&window, &UpdateDownloadWindow::progress_shown);
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        ASSERT_NE(UpdatePackageThread::running_for(package()), nullptr);
        QElapsedTimer clock;
        clock.start();
        while (ready.isEmpty() && failed.isEmpty() && clock.elapsed() < 15000)
            ready.wait(50);

        EXPECT_EQ(ready.count(), c.ready ? 1 : 0);
        EXPECT_EQ(failed.count(), c.ready ? 0 : 1);
        EXPECT_EQ(downloads.count(), c.downloads);
        // (A certificate refused ends the connection before any request.)
        if (c.tls != Case::Tls::Untrusted) {
            // Qt's HTTP client may send a request once more on its own when
            // the server closes the connection early.
            EXPECT_GE(requests_for(host, route) - before, c.downloads);
            EXPECT_LE(requests_for(host, route) - before, 2 * c.downloads);
        }
        QList<DownloadServer::Request> asked;
        for (const auto& r : host.requests())
            if (QString::fromUtf8(r.target).startsWith(route))
                asked.append(r);
        asked = asked.mid(before);
        for (qsizetype i = 0; i < c.min_gaps_ms.size() && i + 1 < asked.size(); ++i)
            EXPECT_GE(asked[i + 1].at_ms - asked[i].at_ms, c.min_gaps_ms[i]) << "pause " << i + 1;
        // A later attempt continues what the earlier one kept.
        for (qsizetype i = 1; c.part_kept && i < asked.size(); ++i)
            EXPECT_TRUE(asked[i].range.startsWith("bytes=")) << "request " << i + 1 << ": " << asked[i].range.constData();
        bool saw_indeterminate = false;
        for (const auto& args : shown)
            saw_indeterminate |= args.at(0).toInt() == -1;
        EXPECT_EQ(saw_indeterminate, c.indeterminate);
        EXPECT_EQ(QFileInfo::exists(package() + QStringLiteral(".part")), c.part_kept);
        if (c.ready) {
            EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Prompt);
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
            QFile file(package());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), body);
            ASSERT_TRUE(window.button1 && window.button2);
            EXPECT_EQ(window.button1->text(), QStringLiteral("下次自动安装"));
            EXPECT_EQ(window.button2->text(), QStringLiteral("立即安装"));
            if (!c.indeterminate) {
                ASSERT_FALSE(shown.isEmpty());
                EXPECT_EQ(shown.last().at(0).toInt(), 100);
            }
        } else {
            EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Failed);
            // A package that failed its check is never left for the updater.
            EXPECT_FALSE(QFileInfo::exists(package()));
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("警告|")));
            EXPECT_TRUE(warnings[0].contains(QString::fromUtf8(c.message))) << warnings[0].toStdString();
            EXPECT_FALSE(window.button2);
        }
    }
}

// A server that sends without end as fast as it can: what arrives goes to
// the disk as it comes, never more than a little waits in memory, and the
// file stops at the cap.
TEST_F(UpdateDownloadTest, AnEndlessBodyIsCutAtTheCapWithFlatMemory)
{
    constexpr qint64 kCap = qint64(256) << 20;
    UpdateDownloadSettings s = settings();
    s.attempts = 1;
    s.download.max_bytes = kCap;
    s.download.transfer_timeout_ms = scaled_ms(20000);
    s.download.min_rate_window_ms = 0;
    s.download.min_rate_bytes = 0;
    // The route gives up after 1 GiB: a client that never stops taking
    // still ends, with a stall.
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/endless/p.zip?limit=%1").arg(qint64(1) << 30)),
                                      md5_of("x")),
                                nullptr, s);
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    const qint64 memory_before = process_memory("VmRSS:");
    // The peak, not what is left at the end: memory freed again before the
    // end is what this looks for.
    ASSERT_TRUE(reset_peak_memory()) << "the peak of this process cannot be measured here";
    QTest::mouseClick(window.ui->update, Qt::LeftButton);
    const QString part = package() + QStringLiteral(".part");
    // What the server has handed out and the file does not hold yet waits in
    // the sockets and in this process.
    qint64 most_in_flight = 0;
    qint64 largest_part = 0;
    QElapsedTimer clock;
    clock.start();
    while (failed.isEmpty() && clock.elapsed() < scaled_ms(60000)) {
        failed.wait(10);
        const qint64 on_disk = QFileInfo(part).size();
        largest_part = std::max(largest_part, on_disk);
        if (on_disk > 0)
            most_in_flight = std::max(most_in_flight, server.endless_bytes_sent() - on_disk);
    }
    ASSERT_EQ(failed.count(), 1) << "the transfer did not end";
    EXPECT_EQ(failed[0][0].toString(),
              QStringLiteral("下载 p.zip 失败：服务器没有声明大小，发送的数据超过上限 268435456 字节仍未结束，已停止下载"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], QStringLiteral("警告|") + failed[0][0].toString());
    EXPECT_LE(largest_part, kCap);
    EXPECT_GT(largest_part, kCap / 2) << "the body was not followed";
    // The server never got far ahead of the disk, and stopped at the cap.
    EXPECT_LT(most_in_flight, qint64(32) << 20);
    EXPECT_LT(server.endless_bytes_sent(), kCap + (qint64(32) << 20));
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(QFileInfo::exists(package()));
#if !defined(__SANITIZE_ADDRESS__)
    // (An address-sanitizer build keeps freed memory in quarantine.)
    const qint64 peak = process_memory("VmHWM:");
    EXPECT_LT(peak - memory_before, qint64(64) << 20) << "peak " << (peak >> 20) << " MiB, before "
                                                     << (memory_before >> 20) << " MiB";
#else
    (void)memory_before;
#endif
}

// The bytes of a transfer that broke off in the last attempt stay, and the
// next window asks only for the rest.
TEST_F(UpdateDownloadTest, TheNextWindowContinuesABrokenOffDownload)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    UpdateDownloadSettings s = settings();
    s.attempts = 1;
    {
        UpdateDownloadWindow cut(offer(server.url(QStringLiteral("/cut/p.zip?size=%1").arg(kSize)), md5_of(body)),
                                 nullptr, s);
        EXPECT_FALSE(obtain(cut));
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].contains(QStringLiteral("不完整"))) << warnings[0].toStdString();
    }
    QFile part(package() + QStringLiteral(".part"));
    ASSERT_TRUE(part.open(QIODevice::ReadOnly)) << "the bytes that came were not kept";
    EXPECT_EQ(part.readAll(), body.left(kSize / 2));
    part.close();

    UpdateDownloadWindow next(offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body)),
                              nullptr, s);
    ASSERT_TRUE(obtain(next));
    EXPECT_EQ(server.requests().last().range, QByteArray("bytes=150000-"));
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));
}

// A fast server and a disk that writes a megabyte a second and frees a
// quarter of one: "取消" gives the offer back at once, not once the bytes
// already read are on the disk, nor once the .part's blocks are free again.
TEST_F(UpdateDownloadTest, ACancelIsSeenAtOnceOnASlowDisk)
{
    SlowDisk disk(qint64(1) << 20, qint64(256) << 10);
    UpdateDownloadSettings s = settings();
    s.download.max_bytes = qint64(1) << 30;
    s.download.min_rate_window_ms = 0;
    s.download.min_rate_bytes = 0;
    s.download.transfer_timeout_ms = scaled_ms(20000);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/endless/p.zip?fast=1")), md5_of("x")), nullptr, s);
    window.show();
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    QTest::mouseClick(window.ui->update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty() || SlowDisk::bytes_written() >= (qint64(512) << 10); },
                                scaled_ms(20000)));
    ASSERT_TRUE(failed.isEmpty()) << failed[0][0].toString().toStdString();
    ASSERT_TRUE(window.cancel_button);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(window.cancel_button, Qt::LeftButton);
    ASSERT_TRUE(failed.count() == 1 || failed.wait(scaled_ms(15000)));
    const qint64 cancel_ms = clock.elapsed();
    EXPECT_LT(cancel_ms, scaled_ms(500)) << "after " << SlowDisk::bytes_written() << " bytes on the disk";
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
    QTRY_VERIFY_WITH_TIMEOUT(!UpdatePackageThread::running_for(package()), scaled_ms(3000));
    EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));
    EXPECT_FALSE(QFileInfo::exists(package()));
}

// The pause before a further attempt ends at "取消" and at shutdown.
TEST_F(UpdateDownloadTest, ThePauseBeforeAnotherAttemptEndsAtACancel)
{
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "取消");
        warnings.clear();
        UpdateDownloadSettings s = settings();
        s.retry_pause_ms = scaled_ms(30000);
        s.max_retry_pause_ms = scaled_ms(30000);
        UpdateDownloadWindow window(offer(server.url(QStringLiteral("/status/503/p.zip")), md5_of("x")), nullptr, s);
        window.show();
        QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
        const int before = requests_for(QStringLiteral("/status/"));
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        QPointer<UpdatePackageThread> thread = UpdatePackageThread::running_for(package());
        ASSERT_TRUE(thread);
        ASSERT_TRUE(QTest::qWaitFor([&] { return requests_for(QStringLiteral("/status/")) > before; }, 5000));
        // The first attempt's answer is in; the thread now waits.
        QTest::qWait(100);
        ASSERT_TRUE(failed.isEmpty());
        ASSERT_TRUE(window.cancel_button);
        QElapsedTimer clock;
        clock.start();
        if (shutdown)
            EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000));
        else
            QTest::mouseClick(window.cancel_button, Qt::LeftButton);
        ASSERT_TRUE(failed.count() == 1 || failed.wait(5000));
        EXPECT_LT(clock.elapsed(), scaled_ms(500));
        EXPECT_EQ(requests_for(QStringLiteral("/status/")) - before, 1);
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
        EXPECT_EQ(window.state(), shutdown ? UpdateDownloadWindow::State::Failed : UpdateDownloadWindow::State::Offer);
        QTRY_VERIFY_WITH_TIMEOUT(!thread, 3000);
    }
}

// A body the server ends by closing the connection, with no size stated by
// it or by the offer, that broke off once: the next attempt, after the
// program's own pause, fetches it whole, and the cut bytes never take the
// package's name.
TEST_F(UpdateDownloadTest, AnUnsizedBodyCutShortIsFetchedAgainAfterTheDefaultPause)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    server.set_content(QStringLiteral("p.zip"), body.left(kSize / 3));
    UpdateDownloadSettings s = settings();
    const UpdateDownloadSettings defaults;
    s.retry_pause_ms = defaults.retry_pause_ms;
    s.max_retry_pause_ms = defaults.max_retry_pause_ms;
    EXPECT_EQ(s.retry_pause_ms, 2000);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/nolength/p.zip")), md5_of(body)), nullptr, s);
    QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    QSignalSpy downloads(&window, &UpdateDownloadWindow::download_attempt_started);
    QTest::mouseClick(window.ui->update, Qt::LeftButton);
    // The first reply is sent whole as it is asked for; the next one brings
    // every byte. Meanwhile the cut bytes never stand under the package's
    // name, where a later window would take them.
    bool cut_bytes_named = false;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        cut_bytes_named |= QFileInfo(package()).size() == kSize / 3;
        return requests_for(QStringLiteral("/nolength/")) >= 1;
    }, 5000));
    server.set_content(QStringLiteral("p.zip"), body);
    QElapsedTimer clock;
    clock.start();
    while (ready.isEmpty() && failed.isEmpty() && clock.elapsed() < 15000) {
        cut_bytes_named |= QFileInfo(package()).size() == kSize / 3;
        ready.wait(5);
    }
    ASSERT_EQ(ready.count(), 1) << (failed.isEmpty() ? "" : failed[0][0].toString().toStdString());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
    EXPECT_FALSE(cut_bytes_named);
    EXPECT_EQ(downloads.count(), 2);
    const QList<DownloadServer::Request> asked = server.requests();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_GE(asked[1].at_ms - asked[0].at_ms, 2000);
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));
}

TEST_F(UpdateDownloadTest, APackageOnDiskIsReusedOnlyWhenItsDigestMatches)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    const QString url = server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize));

    // Matching: no request, the prompt at once.
    work.write(QStringLiteral("update_zip_folder/p.zip"), body);
    {
        UpdateDownloadWindow window(offer(url, md5_of(body)), nullptr, settings());
        ASSERT_TRUE(obtain(window));
        EXPECT_EQ(requests_for(QStringLiteral("/file/")), 0);
        EXPECT_FALSE(window.progress_bar);
    }
    // Not matching: deleted and fetched again within the first attempt.
    work.write(QStringLiteral("update_zip_folder/p.zip"), "an older package");
    {
        UpdateDownloadWindow window(offer(url, md5_of(body)), nullptr, settings());
        ASSERT_TRUE(obtain(window));
        EXPECT_EQ(requests_for(QStringLiteral("/file/")), 1);
        QFile file(package());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), body);

        // "下次自动安装" closes the window and keeps the package for the next.
        QTest::mouseClick(window.button1, Qt::LeftButton);
        EXPECT_FALSE(window.isVisible());
    }
    UpdateDownloadWindow next(offer(url, md5_of(body)), nullptr, settings());
    ASSERT_TRUE(obtain(next));
    EXPECT_EQ(requests_for(QStringLiteral("/file/")), 1);
}

// A thread that has sent its verdict but not yet ended is not offered to a
// new request: the window would attach to it and wait for a report that
// never comes (a package removed right after its check, fetched again).
TEST_F(UpdateDownloadTest, AThreadPastItsVerdictIsNotJoined)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    work.write(QStringLiteral("update_zip_folder/p.zip"), body);
    const UpdateDownloadSettings s = settings();
    auto* thread = new UpdatePackageThread(QUrl(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize))),
                                           package(), md5_of(body), {s.attempts, s.download});
    // Shared with the thread, which still returns from tryAcquire() after
    // this test has let it go and ended.
    const auto reached = std::make_shared<QSemaphore>();
    const auto release = std::make_shared<QSemaphore>();
    // Runs in the thread, between its last report and the end of run().
    QObject::connect(thread, &UpdatePackageThread::verified, thread, [reached, release](const QString&) {
        reached->release();
        release->tryAcquire(1, 10000);
    }, Qt::DirectConnection);
    thread->start_owned();
    ASSERT_TRUE(reached->tryAcquire(1, 10000));
    EXPECT_TRUE(thread->isRunning());
    EXPECT_EQ(UpdatePackageThread::running_for(package()), nullptr);
    release->release();
}

// The verdict of a thread that reported just before a window joined it (the
// report then reaches no slot of that window) is taken from the thread.
TEST_F(UpdateDownloadTest, AWindowJoiningAThreadThatHasJustReportedTakesItsVerdict)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    struct Case {
        const char* name;
        QString url;
        bool verified;
    };
    const Case cases[] = {
        {"verified", server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), true},
        {"failed", server.url(QStringLiteral("/status/404/p.zip")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        QFile::remove(package());
        if (c.verified)
            work.write(QStringLiteral("update_zip_folder/p.zip"), body);
        UpdateDownloadSettings s = settings();
        s.attempts = 1;
        auto* thread = new UpdatePackageThread(QUrl(c.url), package(), md5_of(body), {s.attempts, s.download});
        const auto reached = std::make_shared<QSemaphore>();
        const auto release = std::make_shared<QSemaphore>();
        // Runs in the thread, right after its last report.
        const auto hold = [reached, release](const QString&) {
            reached->release();
            release->tryAcquire(1, 10000);
        };
        QObject::connect(thread, &UpdatePackageThread::verified, thread, hold, Qt::DirectConnection);
        QObject::connect(thread, &UpdatePackageThread::failed, thread, hold, Qt::DirectConnection);
        thread->start_owned();
        ASSERT_TRUE(reached->tryAcquire(1, 10000));

        UpdateDownloadWindow window(offer(c.url, md5_of(body)), nullptr, s);
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
        window.join(thread);
        release->release();
        EXPECT_EQ(ready.count(), c.verified ? 1 : 0);
        EXPECT_EQ(failed.count(), c.verified ? 0 : 1);
        EXPECT_EQ(window.state(), c.verified ? UpdateDownloadWindow::State::Prompt : UpdateDownloadWindow::State::Failed);
        EXPECT_EQ(bool(window.button2), c.verified);
        EXPECT_EQ(warnings.size(), c.verified ? 0 : 1);
        // Taken once: nothing more arrives once the thread has ended.
        QTest::qWait(100);
        EXPECT_EQ(ready.count() + failed.count(), 1);
        BackgroundJobs::instance().shutdown(5000);
    }
}

// Two offers whose packages have the same file name (another version at
// another address, or the same address republished with another digest)
// share the file on disk, never a verdict.
TEST_F(UpdateDownloadTest, AnotherOfferOfTheSameFileNameNeverTakesItsVerdict)
{
    const qint64 other_size = 120000;
    const QByteArray old_body = DownloadServer::body_bytes(kSize);
    const QByteArray new_body = DownloadServer::body_bytes(other_size);
    struct Case {
        const char* name;
        QString first_url, first_md5;
        QString second_url, second_md5;
        QByteArray expected;
    };
    const Case cases[] = {
        {"another address",
         server.url(QStringLiteral("/slow/3.1/setup.zip?size=%1&ms=150").arg(kSize)), md5_of(old_body),
         server.url(QStringLiteral("/file/3.2/setup.zip?size=%1").arg(other_size)), md5_of(new_body), new_body},
        {"the same address, another digest",
         server.url(QStringLiteral("/slow/setup.zip?size=%1&ms=150").arg(kSize)), md5_of("an older build"),
         server.url(QStringLiteral("/slow/setup.zip?size=%1&ms=150").arg(kSize)), md5_of(old_body), old_body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        QFile::remove(package(QStringLiteral("setup.zip")));
        UpdateDownloadWindow first(offer(c.first_url, c.first_md5), nullptr, settings());
        QSignalSpy first_failed(&first, &UpdateDownloadWindow::package_failed);
        QTest::mouseClick(first.ui->update, Qt::LeftButton);
        QPointer<UpdatePackageThread> first_thread = UpdatePackageThread::running_for(package(QStringLiteral("setup.zip")));
        ASSERT_TRUE(first_thread);
        QueuedSpy progress(first_thread.data(), &UpdatePackageThread::progress);
        ASSERT_TRUE(QTest::qWaitFor([&progress] { return !progress.isEmpty(); }, 5000));

        // A window of the second offer joins nothing: it fetches its own.
        UpdateDownloadWindow second(offer(c.second_url, c.second_md5), nullptr, settings());
        EXPECT_EQ(second.state(), UpdateDownloadWindow::State::Offer);
        ASSERT_TRUE(obtain(second));
        QFile file(package(QStringLiteral("setup.zip")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.expected);
        // The first offer's download gave way without a box.
        ASSERT_TRUE(first_failed.count() == 1 || first_failed.wait(5000));
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
        EXPECT_EQ(second.state(), UpdateDownloadWindow::State::Prompt);
        BackgroundJobs::instance().shutdown(5000);
    }
}

TEST_F(UpdateDownloadTest, TheUserCancelsADownloadAndTheOfferStandsAgain)
{
    const qint64 size = 200000;
    const QByteArray body = DownloadServer::body_bytes(size);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/slow/p.zip?size=%1&ms=300").arg(size)), md5_of(body)),
                                nullptr, settings());
    window.show();
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    QTest::mouseClick(window.ui->update, Qt::LeftButton);
    QPointer<UpdatePackageThread> thread = UpdatePackageThread::running_for(package());
    ASSERT_TRUE(thread);
    QueuedSpy progress(thread.data(), &UpdatePackageThread::progress);
    ASSERT_TRUE(QTest::qWaitFor([&progress] { return !progress.isEmpty(); }, 5000));
    ASSERT_TRUE(window.cancel_button);
    EXPECT_TRUE(window.cancel_button->isVisible());
    EXPECT_EQ(window.cancel_button->text(), QStringLiteral("取消"));
    QTest::mouseClick(window.cancel_button, Qt::LeftButton);
    ASSERT_TRUE(failed.count() == 1 || failed.wait(3000));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
    EXPECT_TRUE(window.ui->update->isVisible());
    EXPECT_TRUE(window.ui->update->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!window.progress_bar && !window.cancel_button, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!thread, 3000);
    EXPECT_FALSE(QFileInfo::exists(package()));
    EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));

    // Asked again, it comes.
    ASSERT_TRUE(obtain(window));
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
}

TEST_F(UpdateDownloadTest, AClosedOrReplacedWindowNeverStopsTheDownload)
{
    const qint64 size = 200000;
    const QByteArray body = DownloadServer::body_bytes(size);
    const Json data = offer(server.url(QStringLiteral("/slow/p.zip?size=%1&ms=120").arg(size)), md5_of(body));

    // Closed while the package comes: it is obtained in the hidden window.
    {
        UpdateDownloadWindow window(data, nullptr, settings());
        window.show();
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        window.close();
        ASSERT_TRUE(ready.wait(10000));
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Prompt);
    }
    QFile::remove(package());

    // Replaced (deleted) while the package comes: the next window of the same
    // package shows the running attempt and gets the package; one transfer.
    const int before = requests_for(QStringLiteral("/slow/"));
    auto* first = new UpdateDownloadWindow(data, nullptr, settings());
    QTest::mouseClick(first->ui->update, Qt::LeftButton);
    QPointer<UpdatePackageThread> thread = UpdatePackageThread::running_for(package());
    ASSERT_TRUE(thread);
    QueuedSpy progress(thread.data(), &UpdatePackageThread::progress);
    ASSERT_TRUE(QTest::qWaitFor([&progress] { return !progress.isEmpty(); }, 5000));
    first->deleteLater();
    QTest::qWait(50);
    UpdateDownloadWindow second(data, nullptr, settings());
    EXPECT_EQ(second.state(), UpdateDownloadWindow::State::Obtaining);
    EXPECT_TRUE(second.progress_bar);
    QSignalSpy ready(&second, &UpdateDownloadWindow::package_ready);
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_EQ(requests_for(QStringLiteral("/slow/")) - before, 1);
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
}

TEST_F(UpdateDownloadTest, ShutdownStopsADownloadMidwayWithoutABox)
{
    const qint64 size = 200000;
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/slow/p.zip?size=%1&ms=300").arg(size)),
                                      md5_of(DownloadServer::body_bytes(size))),
                                nullptr, settings());
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    QTest::mouseClick(window.ui->update, Qt::LeftButton);
    QPointer<UpdatePackageThread> thread = UpdatePackageThread::running_for(package());
    ASSERT_TRUE(thread);
    QueuedSpy progress(thread.data(), &UpdatePackageThread::progress);
    ASSERT_TRUE(QTest::qWaitFor([&progress] { return !progress.isEmpty(); }, 5000));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000));
    EXPECT_LT(clock.elapsed(), 2000);
    ASSERT_TRUE(failed.count() == 1 || failed.wait(2000));
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Failed);
    EXPECT_FALSE(QFileInfo::exists(package()));
    EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));
    EXPECT_FALSE(thread);  // released by its owner
}

TEST_F(UpdateDownloadTest, HandsTheVerifiedPackageToTheUpdater)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body)),
                                nullptr, settings());
    ASSERT_TRUE(obtain(window));
    QSignalSpy started(&window, &UpdateDownloadWindow::updater_started);
    QTest::mouseClick(window.button2, Qt::LeftButton);
    ASSERT_EQ(started.count(), 1);
    EXPECT_GT(started[0][0].toLongLong(), 0);
    EXPECT_FALSE(window.button2->isEnabled());
    EXPECT_TRUE(warnings.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("---")), 5000);
    const QStringList args = recorded();
    const QStringList expected{app_dir,
                               QStringLiteral("Oriventa 安装中..."),
                               QFileInfo(package()).absoluteFilePath(),
                               QStringLiteral("Oriventa"),
                               QLatin1String(kUpdaterLaunchToken),
                               QStringLiteral("4242"),
                               QStringLiteral("---")};
    EXPECT_EQ(args, expected);
    EXPECT_TRUE(QFileInfo(args.value(2)).isAbsolute());

    // Pressed again: nothing more is started.
    QTest::mouseClick(window.button2, Qt::LeftButton);
    QTest::qWait(300);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(recorded().count(QStringLiteral("---")), 1);
}

TEST_F(UpdateDownloadTest, TheInstalledLayoutNamesTheRealProgram)
{
    const UpdaterLaunch launch = UpdaterLaunch::for_this_program();
    EXPECT_EQ(launch.program, QCoreApplication::applicationDirPath() + QStringLiteral("/updater"));
    EXPECT_EQ(launch.program_file_name, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_FALSE(launch.program_file_name.endsWith(QStringLiteral(".exe")));
    EXPECT_EQ(launch.program_pid, QCoreApplication::applicationPid());
    EXPECT_EQ(launch.arguments(QStringLiteral("update_zip_folder/a.zip")).value(1),
              QFileInfo(QStringLiteral("update_zip_folder/a.zip")).absoluteFilePath());
}

TEST_F(UpdateDownloadTest, FailuresOfTheHandOverKeepThePrompt)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    const Json data = offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body));
    UpdateDownloadSettings missing = settings();
    missing.updater.program = work.file(QStringLiteral("app/no-updater"));
    UpdateDownloadWindow window(data, nullptr, missing);
    ASSERT_TRUE(obtain(window));
    QSignalSpy started(&window, &UpdateDownloadWindow::updater_started);
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(window.button2, Qt::LeftButton);
        ASSERT_EQ(warnings.size(), i + 1);
        EXPECT_TRUE(warnings[i].startsWith(QStringLiteral("警告|更新程序未找到"))) << warnings[i].toStdString();
    }
    EXPECT_EQ(started.count(), 0);
    EXPECT_TRUE(window.button2->isEnabled());

    // The package went away after its check: it is fetched anew.
    QFile::remove(package());
    QTest::mouseClick(window.button2, Qt::LeftButton);
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
    EXPECT_TRUE(window.ui->update->isVisibleTo(&window));
    EXPECT_TRUE(window.ui->update->isEnabled());
    ASSERT_TRUE(obtain(window));
}

TEST_F(UpdateDownloadTest, AnUnusableOfferIsRefusedWithItsReason)
{
    Json data = offer(server.url(QStringLiteral("/file/p.zip?size=10")), QStringLiteral("x"));
    UpdateDownloadWindow bad_digest(data, nullptr, settings());
    QTest::mouseClick(bad_digest.ui->update, Qt::LeftButton);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], QStringLiteral("警告|更新包的校验值无效"));
    EXPECT_EQ(bad_digest.state(), UpdateDownloadWindow::State::Offer);

    data = offer(server.url(QStringLiteral("/file/..")), md5_of("x"));
    UpdateDownloadWindow bad_name(data, nullptr, settings());
    QTest::mouseClick(bad_name.ui->update, Qt::LeftButton);
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[1].contains(QStringLiteral("文件名")));

    // The package folder cannot be made: a file stands in its place.
    UpdateDownloadSettings blocked = settings();
    blocked.package_folder = work.write(QStringLiteral("blocked"), "a file");
    UpdateDownloadWindow no_folder(offer(server.url(QStringLiteral("/file/p.zip?size=10")), md5_of("x")), nullptr,
                                   blocked);
    QTest::mouseClick(no_folder.ui->update, Qt::LeftButton);
    ASSERT_EQ(warnings.size(), 3);
    EXPECT_TRUE(warnings[2].contains(QStringLiteral("无法创建文件夹")));
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(UpdateDownloadTest, Screenshots)
{
    const qint64 size = 200000;
    const QByteArray body = DownloadServer::body_bytes(size);
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        QFile::remove(package());
        UpdateDownloadWindow window(offer(server.url(QStringLiteral("/slow/p.zip?size=%1&ms=100").arg(size)),
                                          md5_of(body)),
                                    nullptr, settings());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        Ui_Update_download& ui = *window.ui;
        // Each state: the window's own dark ground in either kit theme, the
        // release notes on their white sheet, the bottom row's widgets whole
        // and apart.
        const auto check = [&](const QString& shot_name, const QList<const QWidget*>& bottom_row) {
            SCOPED_TRACE(shot_name.toStdString());
            const QImage shot = screen::save_shot(window, shot_name);
            EXPECT_TRUE(screen::has_background(shot, true, screen::area_in(*ui.frame_2, window)));
            EXPECT_TRUE(screen::has_background(shot, false, screen::area_in(*ui.textEdit, window)));
            EXPECT_TRUE(screen::texts_fit(window));
            EXPECT_TRUE(screen::shown_apart(window, {ui.label_2, ui.version, ui.textEdit, ui.bottom_frame}));
            EXPECT_TRUE(screen::shown_apart(*ui.bottom_frame, bottom_row));
        };
        check(QStringLiteral("update_offer_%1").arg(QLatin1String(name)), {ui.update});
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.progress_bar && window.progress_bar->value() >= 25, 5000);
        check(QStringLiteral("update_downloading_%1").arg(QLatin1String(name)), {window.progress_bar});
        ASSERT_TRUE(ready.wait(10000));
        QTest::qWait(50);
        check(QStringLiteral("update_prompt_%1").arg(QLatin1String(name)), {window.button1, window.button2});
    }
    setTheme(Theme::LIGHT);
}

} // namespace
