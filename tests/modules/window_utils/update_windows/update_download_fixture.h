#pragma once
// The update offer's tests share one fixture: a local HTTP server, warning
// boxes caught as texts, and a stand-in updater that records how it was
// started.

#include "modules/window_utils/update_windows/update_package_thread.h"
#include "modules/window_utils/update_windows/window_download.h"

#include "download_server.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "temp_workdir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace update_download_test {

inline constexpr qint64 kSize = 300000;

inline QString md5_of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// `size`: the package's size as the offer names it (-1: not named).
inline Json offer(const QString& url, const QString& md5, qint64 size = -1)
{
    Json data{{"latest_version", "3.1.0"},
              {"description", "<p><b>新版本特性：</b></p><ul><li>更快的搜索</li><li>修复若干问题</li></ul>"},
              {"update_zip_path", url.toStdString()},
              {"md5", md5.toStdString()}};
    if (size >= 0)
        data["size"] = size;
    return data;
}

// The largest package the tests' windows take from a server that names no
// size (the program's own is far larger).
inline constexpr qint64 kTestMaxPackage = qint64(8) << 20;

class UpdateDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui_dialogs::Hooks hooks;
        hooks.message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
            warnings << title + QLatin1Char('|') + text;
            EXPECT_EQ(icon, QMessageBox::Warning);
        };
        scoped_hooks = std::make_unique<ui_dialogs::ScopedHooks>(hooks);

        // The stand-in updater writes where it ran and its arguments.
        record = work.file(QStringLiteral("updater_record.txt"));
        app_dir = work.file(QStringLiteral("app"));
        QDir().mkpath(app_dir);
        updater = app_dir + QStringLiteral("/updater");
        QFile script(updater);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$(pwd)\" \"$@\" '---' >> '" + QFile::encodeName(record) + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        // Nothing of one test runs into the next.
        BackgroundJobs::instance().shutdown(10000);
    }

    UpdateDownloadSettings settings() const
    {
        UpdateDownloadSettings s;
        s.download.transfer_timeout_ms = 600;
        // Below 1000 bytes in 800 ms a transfer is too slow.
        s.download.min_rate_window_ms = 800;
        s.download.min_rate_bytes = 1000;
        s.download.max_bytes = kTestMaxPackage;
        // A second attempt after 100 ms, a third after 200 ms more; a server
        // that asks for more than 1.5 s is not asked again.
        s.retry_pause_ms = 100;
        s.max_retry_pause_ms = 1500;
        s.updater.program = updater;
        s.updater.program_file_name = QStringLiteral("Oriventa");
        s.updater.working_dir = app_dir;
        s.updater.program_pid = 4242;
        return s;
    }

    QString package(const QString& name = QStringLiteral("p.zip")) const
    {
        return work.file(QStringLiteral("update_zip_folder/") + name);
    }

    int requests_for(const QString& route) const { return requests_for(server, route); }
    static int requests_for(const DownloadServer& host, const QString& route)
    {
        int n = 0;
        for (const auto& r : host.requests())
            n += QString::fromUtf8(r.target).startsWith(route) ? 1 : 0;
        return n;
    }

    // Clicks the upgrade button and waits for the end of the attempts; true
    // when the package is ready.
    static bool obtain(UpdateDownloadWindow& window, int timeout_ms = 15000)
    {
        QSignalSpy ready(&window, &UpdateDownloadWindow::package_ready);
        QSignalSpy failed(&window, &UpdateDownloadWindow::package_failed);
        QTest::mouseClick(window.ui->update, Qt::LeftButton);
        QElapsedTimer clock;
        clock.start();
        while (ready.isEmpty() && failed.isEmpty() && clock.elapsed() < timeout_ms)
            ready.wait(50);
        EXPECT_FALSE(ready.isEmpty() && failed.isEmpty()) << "no end of the attempts";
        return !ready.isEmpty();
    }

    QStringList recorded() const
    {
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    TempWorkDir work;
    DownloadServer server;
    DownloadServer tls{DownloadServer::Scheme::Https};
    QStringList warnings;
    std::unique_ptr<ui_dialogs::ScopedHooks> scoped_hooks;
    QString record, app_dir, updater;
};

} // namespace update_download_test
