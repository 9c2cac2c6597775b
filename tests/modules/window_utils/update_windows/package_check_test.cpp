// The package's check in the update offer: its digest, which a person can
// watch and cancel, what stands at the package's name, and the words the
// window says when the flow itself fails.

#include "update_download_fixture.h"

#include "platform/file_primitives.h"
#include "screen_checks.h"
#include "slow_disk.h"
#include "slow_reads.h"
#include "time_scale.h"

#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTextEdit>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

using namespace update_download_test;

class PackageCheckTest : public UpdateDownloadTest {};

// The digest of a large package takes seconds: its bar says what the window
// waits for and how far it is, "取消" beside it ends it at once, and what was
// cancelled is never offered. A disk that reads 8 MiB a second stands in for
// a package of gigabytes.
TEST_F(PackageCheckTest, ADigestShowsItsProgressAndEndsAtACancel)
{
    constexpr qint64 kBig = qint64(16) << 20;
    const QByteArray body = DownloadServer::body_bytes(kBig);
    struct Case {
        const char* name;
        const char* route;
        bool on_disk;        // the package lies on disk before the click
        const char* slowed;  // the name's end of the file the digest reads
        qint64 rate = qint64(8) << 20; // bytes the disk reads a second
    };
    const Case cases[] = {
        {"a copy on disk", "/file/p.zip?size=", true, ".zip"},
        {"what has just arrived", "/file/p.zip?size=", false, ".zip"},
        // Read before it takes the package's name.
        {"what has just arrived, no size stated", "/nolength/p.zip?size=", false, ".part"},
        // A failing disk: a megabyte takes it two seconds.
        {"a copy on a disk that reads 512 KiB a second", "/file/p.zip?size=", true, ".zip", qint64(512) << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        QDir(work.file(QStringLiteral("update_zip_folder"))).removeRecursively();
        if (c.on_disk)
            work.write(QStringLiteral("update_zip_folder/p.zip"), body);
        const QString route = QString::fromLatin1(c.route).section(QLatin1Char('?'), 0, 0);
        const int before = requests_for(route);
        UpdateDownloadSettings s = settings();
        s.download.max_bytes = 2 * kBig;
        s.download.transfer_timeout_ms = scaled_ms(5000);
        s.download.min_rate_window_ms = 0;
        s.download.min_rate_bytes = 0;
        UpdateDownloadWindow window(offer(server.url(QLatin1String(c.route) + QString::number(kBig)), md5_of(body)),
                                    nullptr, s);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
        const auto bar_text = [&window] {
            return window.progress_bar && window.progress_bar->isVisible() ? window.progress_bar->text() : QString();
        };
        {
            SlowReads disk(c.rate, c.slowed);
            const QString checking_text = QStringLiteral("正在校验更新包");
            QElapsedTimer since_click;
            since_click.start();
            QTest::mouseClick(window.ui->update, Qt::LeftButton);
            // The digest is under way once two of its blocks are read.
            qint64 bar_shown_ms = -1;
            while (since_click.elapsed() < scaled_ms(10000) && SlowReads::bytes_read() < (qint64(2) << 20) &&
                   ready.isEmpty() && failed.isEmpty()) {
                if (bar_shown_ms < 0 && bar_text().startsWith(checking_text))
                    bar_shown_ms = since_click.elapsed();
                QTest::qWait(5);
            }
            ASSERT_GE(SlowReads::bytes_read(), qint64(2) << 20) << "the digest did not run";
            // The bar says what the window waits for, and moves a block at a
            // time.
            const bool moving = QTest::qWaitFor([&] {
                if (bar_shown_ms < 0 && bar_text().startsWith(checking_text))
                    bar_shown_ms = since_click.elapsed();
                return bar_shown_ms >= 0 && window.progress_bar && window.progress_bar->value() >= 6;
            }, scaled_ms(1000));
            EXPECT_TRUE(moving) << "the bar shows \"" << bar_text().toStdString() << "\"";
            EXPECT_GE(bar_shown_ms, 0);
            EXPECT_LT(bar_shown_ms, scaled_ms(1000)) << "nothing showed what the window waits for";
            if (moving) {
                EXPECT_LT(window.progress_bar->value(), 100);
                EXPECT_EQ(bar_text(), QStringLiteral("正在校验更新包 %1%").arg(window.progress_bar->value()));
            }
            if (!window.cancel_button) {
                ADD_FAILURE() << "no 取消 while the digest runs";
                BackgroundJobs::instance().shutdown(5000);
                continue;
            }
            EXPECT_TRUE(window.cancel_button->isVisible());
            EXPECT_TRUE(window.cancel_button->isEnabled());
            if (c.on_disk && moving) {
                const QImage shot = screen::save_shot(window, QStringLiteral("update_checking"));
                EXPECT_TRUE(screen::has_background(shot, false, screen::area_in(*window.ui->textEdit, window)));
                EXPECT_TRUE(screen::texts_fit(window));
                EXPECT_TRUE(screen::shown_apart(*window.ui->bottom_frame, {window.progress_bar, window.cancel_button}));
                // A window of the same offer opened meanwhile shows the same
                // digest, as far as it is.
                UpdateDownloadWindow second(offer(server.url(QLatin1String(c.route) + QString::number(kBig)),
                                                  md5_of(body)),
                                            nullptr, s);
                EXPECT_EQ(second.state(), UpdateDownloadWindow::State::Obtaining);
                ASSERT_TRUE(second.progress_bar);
                EXPECT_TRUE(second.progress_bar->text().startsWith(checking_text)) << second.progress_bar->text().toStdString();
                EXPECT_GE(second.progress_bar->value(), 6);
                EXPECT_TRUE(second.cancel_button);
            }
            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(window.cancel_button, Qt::LeftButton);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty() || !ready.isEmpty(); }, scaled_ms(15000)));
            EXPECT_LT(clock.elapsed(), scaled_ms(500)) << "the digest went on after 取消";
        }
        // Nothing of it is offered later either.
        QTest::qWait(300);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
        EXPECT_FALSE(window.button2);
        EXPECT_TRUE(window.ui->update->isVisible());
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
        EXPECT_EQ(requests_for(route) - before, c.on_disk ? 0 : 1);
        EXPECT_FALSE(QFileInfo::exists(package() + QStringLiteral(".part")));
        // What lay on disk before stays (a later check decides on it); what
        // this download brought goes with it.
        EXPECT_EQ(QFileInfo(package()).size(), c.on_disk ? kBig : 0);
        BackgroundJobs::instance().shutdown(5000);
    }
}

// A copy on disk whose digest differs gives way at once, also where freeing
// its blocks takes seconds (a large file): the download of the right
// package does not wait for the disk.
TEST_F(PackageCheckTest, AMismatchingCopyOnDiskGivesWayAtOnce)
{
    constexpr qint64 kOld = qint64(8) << 20;
    work.write(QStringLiteral("update_zip_folder/p.zip"), DownloadServer::body_bytes(kOld, 7));
    const QByteArray body = DownloadServer::body_bytes(kSize);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body)),
                                nullptr, settings());
    QSignalSpy downloads(&window, &UpdateDownloadWindow::download_attempt_started);
    QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
    QElapsedTimer clock;
    {
        // Four seconds to free the old package's blocks.
        SlowDisk disk(0, qint64(2) << 20, ".zip");
        clock.start();
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        ASSERT_TRUE(downloads.count() == 1 || downloads.wait(scaled_ms(10000)));
        EXPECT_LT(clock.elapsed(), scaled_ms(1000));
        ASSERT_TRUE(ready.count() == 1 || ready.wait(scaled_ms(10000)));
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
}

// What stands at the package's name and is no package file of its own is
// neither followed nor waited on: the package is downloaded in its place,
// and what a link points to stays as it was.
TEST_F(PackageCheckTest, WhatStandsAtThePackagesNameIsNeitherFollowedNorWaitedOn)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    const QString elsewhere = work.write(QStringLiteral("elsewhere/p.zip"), body);
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
    };
    const Case cases[] = {
        {"a link to a package of the right digest",
         [&](const QString& at) { ASSERT_TRUE(QFile::link(elsewhere, at)); }},
        {"a pipe", [](const QString& at) { ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        QDir(work.file(QStringLiteral("update_zip_folder"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(work.file(QStringLiteral("update_zip_folder"))));
        c.make(package());
        const int before = requests_for(QStringLiteral("/file/"));
        UpdateDownloadWindow window(offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body)),
                                    nullptr, settings());
        ASSERT_TRUE(obtain(window, 10000));
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
        EXPECT_EQ(requests_for(QStringLiteral("/file/")) - before, 1);
        EXPECT_EQ(files::kind_at(AT_FDCWD, QFile::encodeName(package()).constData()), files::Kind::Regular);
        QFile file(package());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), body);
        QFile target(elsewhere);
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), body);
        BackgroundJobs::instance().shutdown(5000);
    }
}

// A copy on disk whose digest differs is removed only while its name still
// holds the file that was read: one put in its place meanwhile (another
// program's, or a person's) stays, and the window says why nothing goes on.
TEST_F(PackageCheckTest, AFileSwappedInDuringTheDigestIsNotRemoved)
{
    constexpr qint64 kOld = qint64(8) << 20;
    work.write(QStringLiteral("update_zip_folder/p.zip"), DownloadServer::body_bytes(kOld, 7));
    const QByteArray other = "another program's file";
    const QString swapped_in = work.write(QStringLiteral("update_zip_folder/new.tmp"), other);
    const QByteArray body = DownloadServer::body_bytes(kSize);
    UpdateDownloadWindow window(offer(server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize)), md5_of(body)),
                                nullptr, settings());
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    {
        SlowReads disk(qint64(16) << 20, ".zip");
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([] { return SlowReads::bytes_read() >= (qint64(1) << 20); }, scaled_ms(5000)));
        ASSERT_EQ(::rename(QFile::encodeName(swapped_in).constData(), QFile::encodeName(package()).constData()), 0);
        ASSERT_TRUE(failed.count() == 1 || failed.wait(scaled_ms(10000)));
    }
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], QStringLiteral("警告|更新包 %1 在校验期间被其他程序替换，未删除").arg(package()));
    QFile file(package());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), other);
    EXPECT_EQ(requests_for(QStringLiteral("/file/")), 0);
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Failed);
    EXPECT_FALSE(window.button2);
}

// What the window says when the update flow itself fails: Chinese, with the
// reason; the system's own words go to the log.
TEST_F(PackageCheckTest, TheFlowsOwnWordsAreChineseAndNameTheReason)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    const QString url = server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize));
    // A file with the rights to run that is no program.
    const QString not_a_program = work.write(QStringLiteral("app/broken-updater"), "\x7f\x01garbage");
    QFile::setPermissions(not_a_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString blocked = work.write(QStringLiteral("blocked"), "a file");
    struct Case {
        const char* name;
        Json data;
        QString folder;   // the package folder ("": the usual one)
        QString updater;  // the updater program ("": the stand-in)
        QString expected;
    };
    const Case cases[] = {
        {"a digest that differs", offer(url, md5_of("another package")), {}, {},
         QStringLiteral("MD5校验失败：下载的更新包与更新信息中的校验值不符，已删除")},
        {"a file where the package folder goes", offer(url, md5_of(body)), blocked, {},
         QStringLiteral("无法创建文件夹 %1：路径上已有同名的文件").arg(blocked)},
        {"an updater that does not run", offer(url, md5_of(body)), {}, not_a_program,
         QStringLiteral("更新程序无法启动：%1（系统无法运行它：没有执行权限、文件已损坏或缺少它需要的库）")
             .arg(not_a_program)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        QFile::remove(package());
        UpdateDownloadSettings s = settings();
        if (!c.folder.isEmpty())
            s.package_folder = c.folder;
        if (!c.updater.isEmpty())
            s.updater.program = c.updater;
        UpdateDownloadWindow window(c.data, nullptr, s);
        if (c.updater.isEmpty()) {
            QTest::mouseClick(window.ui->update, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!warnings.isEmpty(), 10000);
        } else {
            ASSERT_TRUE(obtain(window));
            QTest::mouseClick(window.button2, Qt::LeftButton);
        }
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(warnings[0], QStringLiteral("警告|") + c.expected);
        // Apart from the paths and the digest's name, no word of English.
        static const QRegularExpression path(QStringLiteral("/[^\\s：（）]*"));
        QString words = warnings[0];
        words.remove(path).remove(QStringLiteral("MD5"));
        static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
        EXPECT_FALSE(latin.match(words).hasMatch()) << words.toStdString();
        BackgroundJobs::instance().shutdown(5000);
    }
}

// "取消" pressed just after the thread found the package whole, before its
// verdict reached the window: what was cancelled is not offered all the
// same, and the offer stands again.
TEST_F(PackageCheckTest, ACancelJustAfterTheVerdictNeverOffersThePackage)
{
    const QByteArray body = DownloadServer::body_bytes(kSize);
    work.write(QStringLiteral("update_zip_folder/p.zip"), body);
    const QString url = server.url(QStringLiteral("/file/p.zip?size=%1").arg(kSize));
    UpdateDownloadSettings s = settings();
    auto* thread = new UpdatePackageThread(QUrl(url), package(), md5_of(body), {s.attempts, s.download});
    const auto reached = std::make_shared<QSemaphore>();
    const auto release = std::make_shared<QSemaphore>();
    // Runs in the thread, right after its verdict is sent.
    QObject::connect(thread, &UpdatePackageThread::verified, thread, [reached, release](const QString&) {
        reached->release();
        release->tryAcquire(1, 10000);
    }, Qt::DirectConnection);
    UpdateDownloadWindow window(offer(url, md5_of(body)), nullptr, s);
    window.show();
    QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
    QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
    window.join(thread);
    thread->start_owned();
    ASSERT_TRUE(reached->tryAcquire(1, 10000));
    // The verdict waits in the window's queue.
    window.cancel_download();
    release->release();
    ASSERT_TRUE(failed.count() == 1 || failed.wait(5000));
    QTest::qWait(100);
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(window.state(), UpdateDownloadWindow::State::Offer);
    EXPECT_FALSE(window.button2);
    EXPECT_TRUE(window.ui->update->isVisible());
    EXPECT_TRUE(window.ui->update->isEnabled());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char(';')).toStdString();
}

} // namespace
