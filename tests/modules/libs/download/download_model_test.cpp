// The model-download dialog against a local HTTP server: its texts, a run to
// success and to failure, retry, cancel on close, one writer per file, and a
// configuration without a model host.

#include "modules/libs/download/download_model.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/ui/background_jobs.h"

#include "fluent/info_bar.h"

#include "download_server.h"
#include "env_var.h"
#include "time_scale.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Title and content are joined by a bar so that one string shows both. The search covers nested
// children, and its count tells how many messages the dialog is showing.
QStringList info_bar_titles(QWidget* parent)
{
    QStringList titles;
    for (InfoBar* bar : parent->findChildren<InfoBar*>())
        titles.append(bar->title() + QStringLiteral("|") + bar->content());
    return titles;
}

// Gives each test its own temporary folder and its own server, so files and recorded requests
// never mix between tests.
class DownloadDialog : public ::testing::Test {
protected:
    // Runs after the dialogs local to a test body are gone but before the server and the folder
    // are destroyed, so a download still in flight ends while both exist. Failing to stop within 5
    // seconds fails the test.
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000)); }
    // Composes the path without creating it, so in most tests the download has to make the folder
    // itself.
    QString folder() const { return tmp.filePath(QStringLiteral("model")); }
    // The first part of a route selects how the server answers and the query carries its numbers,
    // as in /slow/b.onnx?size=4000&ms=80.
    QStringList urls(std::initializer_list<const char*> paths) const
    {
        QStringList out;
        for (const char* p : paths)
            out.append(server.url(QString::fromUtf8(p)));
        return out;
    }
    QTemporaryDir tmp;
    DownloadServer server;
};

TEST_F(DownloadDialog, FormAndHeading)
{
    DownloadModel plain(QString(), {}, folder());
    EXPECT_EQ(plain.label->text(), QStringLiteral("下载并安装AI模型"));
    EXPECT_EQ(plain.windowTitle(), QStringLiteral("AI模型下载"));
    EXPECT_EQ(plain.size(), QSize(389, 337));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(plain.minimumSize(), plain.maximumSize());
    EXPECT_EQ(plain.label_2->text(), QStringLiteral("为保证引擎顺利运行，需要下载并安装AI模型"));
    EXPECT_EQ(plain.PushButton_download->text(), QStringLiteral("下载并安装"));
    EXPECT_FALSE(plain.pushButton_close->isDefault());
    EXPECT_FALSE(plain.pushButton_close->autoDefault());
    EXPECT_FALSE(plain.pushButton_close->icon().isNull());
    EXPECT_TRUE(plain.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(plain.label_3->pixmap().isNull());
    EXPECT_EQ(plain.file_path, folder());

    // With a kind given, it is inserted into the heading between AI and 模型. With no folder given,
    // the target falls back to model under the current folder, as an absolute path.
    DownloadModel face(QStringLiteral("人脸识别"), {});
    EXPECT_EQ(face.label->text(), QStringLiteral("下载并安装AI人脸识别模型"));
    EXPECT_EQ(face.file_path, QDir::current().absoluteFilePath(QStringLiteral("model")));
}

TEST_F(DownloadDialog, SuccessThenCloseByItself)
{
    DownloadModel dialog(QString(), urls({"/file/img_model.onnx?size=200000", "/file/txt_model.onnx?size=3000"}),
                         folder());
    // The spy is attached before the click, so an outcome reported quickly is not missed.
    QSignalSpy success(&dialog, &DownloadModel::download_success);
    QList<QString> statuses;
    dialog.show();
    dialog.onButtonClicked();
    // The fixed wording is 8 characters long; comparing just those leaves room for progress text
    // after it.
    EXPECT_EQ(dialog.label_download->text().left(8), QStringLiteral("正在下载中..."));
    EXPECT_FALSE(dialog.PushButton_download->isNormal());
    dialog.onButtonClicked();  // ignored while it runs
    ASSERT_TRUE(success.wait(20000));
    EXPECT_EQ(success.size(), 1);
    EXPECT_EQ(dialog.label_download->text(), QStringLiteral("下载完成"));
    EXPECT_EQ(QFileInfo(folder() + QStringLiteral("/img_model.onnx")).size(), 200000);
    EXPECT_EQ(QFileInfo(folder() + QStringLiteral("/txt_model.onnx")).size(), 3000);
    EXPECT_EQ(server.requests().size(), 2) << "the click during the run started nothing";
    // The order matters here: the button comes back first while the window is still visible, and
    // only later does the window close without a click.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.PushButton_download->isNormal(), 3000);
    EXPECT_TRUE(dialog.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
}

TEST_F(DownloadDialog, FailureShowsTheErrorAndARetryStartsOver)
{
    // The failing address sits in the middle on purpose: one.onnx before it must stay installed,
    // and three.onnx after it must never arrive.
    DownloadModel dialog(QString(),
                         urls({"/file/one.onnx?size=100", "/status/500/two.onnx", "/file/three.onnx?size=100"}),
                         folder());
    QSignalSpy success(&dialog, &DownloadModel::download_success);
    QSignalSpy failed(&dialog, &DownloadModel::download_failed);
    dialog.show();
    dialog.onButtonClicked();
    ASSERT_TRUE(failed.wait(20000));
    EXPECT_EQ(dialog.label_download->text(), QStringLiteral("下载失败, 请联系客服获取"));
    const QStringList bars = info_bar_titles(&dialog);
    ASSERT_EQ(bars.size(), 1);
    EXPECT_TRUE(bars.first().startsWith(QStringLiteral("下载失败|"))) << bars.first().toStdString();
    // The message has to name both the file and the HTTP status, so the user's report tells which
    // download went wrong.
    EXPECT_TRUE(bars.first().contains(QStringLiteral("two.onnx")) && bars.first().contains(QStringLiteral("500")));
    EXPECT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/one.onnx")));
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/three.onnx")));
    EXPECT_TRUE(success.isEmpty());

    // Within the second after the failure a press does nothing; then the
    // whole list runs again from its first address.
    const int requests = int(server.requests().size());
    dialog.onButtonClicked();
    // Gives a request started by mistake time to reach the server before the count is compared.
    QTest::qWait(100);
    EXPECT_EQ(server.requests().size(), requests);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.PushButton_download->isNormal(), 3000);
    dialog.onButtonClicked();
    ASSERT_TRUE(failed.wait(20000));
    // The count taken before the retry is also the index of the first request made by it, so this
    // entry shows the run began again with one.onnx instead of resuming at two.onnx.
    EXPECT_TRUE(server.requests().at(requests).target.contains("one.onnx"));
    EXPECT_TRUE(dialog.isVisible()) << "a failure leaves the window open";
}

// A reply that states no size is followed no further than the largest model
// file can be, as an update package is; a chunk that says it holds more is
// refused at once.
TEST_F(DownloadDialog, AModelFileWithoutAStatedSizeIsBounded)
{
    // Chunk sizes are hexadecimal in HTTP, so the announced 100000000 is 4294967296 bytes, twice
    // the 2147483648 byte limit. The %0D%0A in the query is the line end that completes the
    // chunk's size line.
    DownloadModel dialog(
        QString(), urls({"/chunked/img_model.onnx?head=100000000%0D%0A&fill=garbage&limit=67108864"}), folder());
    QSignalSpy failed(&dialog, &DownloadModel::download_failed);
    dialog.show();
    dialog.onButtonClicked();
    ASSERT_TRUE(failed.wait(20000));
    // The signal's first argument holds the whole text: the reason first, then after a line break
    // the list of files still missing.
    EXPECT_EQ(failed[0][0].toString(),
              QStringLiteral("下载 img_model.onnx 失败：服务器没有声明大小，发送的数据超过上限 2147483648 字节仍未结束，"
                             "已停止下载\n缺少模型文件：img_model.onnx"));
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());
}

// A file that cannot be opened reads as empty, the same as one with no bytes. Callers therefore
// check the size of a fixture before building cases on it.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A model whose host states no size and ends it by closing the connection is
// installed only when it loads (a protected one under its key); one cut
// short fails naming the file and leaves nothing in the model folder.
TEST_F(DownloadDialog, AModelOfUnstatedSizeIsInstalledOnlyWhenItLoads)
{
    const QString fixtures = QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR);
    const QByteArray picture = file_bytes(fixtures + QStringLiteral("/img_model.onnx"));
    const QByteArray detector = file_bytes(fixtures + QStringLiteral("/yolox_empty.fernet"));
    // Trimmed because a line end in the key file would otherwise become part of the key.
    const QByteArray key = file_bytes(fixtures + QStringLiteral("/detector_fixture.key")).trimmed();
    ASSERT_GT(picture.size(), 1000);
    ASSERT_GT(detector.size(), 1000);
    ASSERT_FALSE(key.isEmpty());
    // The key has to be in the environment before a dialog checks the protected detector,
    // otherwise even the whole file could not be loaded.
    EnvVar detector_key("ORIVENTA_MODEL_DET", key);
    // The protected files are known by where the program loads them: the
    // model folder of the working folder.
    struct Back {
        // Remembers the current folder and restores it in the destructor, so the change is undone
        // even when an ASSERT leaves the test early, and before the temporary folder is removed.
        QString path = QDir::currentPath();
        ~Back() { QDir::setCurrent(path); }
    } back;
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    struct Row {
        const char* name;
        const char* file;
        QByteArray bytes;
        bool installed;
        QString path = {};  // another route than /nolength/<file>
    };
    // Chunks end a body too, and state no size either.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    // Each model appears whole and cut, so the same name must be accepted or refused by its bytes
    // alone. The last row's body is one chunk of 5 bytes, hence its expected content is the
    // decoded "hello" without the chunk framing.
    const Row rows[] = {
        {"whole picture model", "img_model.onnx", picture, true},
        {"picture model cut at its half", "img_model.onnx", picture.left(picture.size() / 2), false},
        {"picture model short of its last byte", "img_model.onnx", picture.chopped(1), false},
        {"whole protected detector", "img2_model.onnx", detector, true},
        {"protected detector cut at its half", "img2_model.onnx", detector.left(detector.size() / 2), false},
        {"protected detector short of its last block", "img2_model.onnx", detector.chopped(24), false},
        {"bytes that are no model", "txt_model.onnx", DownloadServer::body_bytes(70000), false},
        {"chunks that are no model", "txt_model.onnx", "hello", false,
         QStringLiteral("/raw/txt_model.onnx?text=") +
             QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(chunked)))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row from an empty target, so a file installed by an earlier row cannot pass
        // for this one's result.
        QDir(folder()).removeRecursively();
        const QString name = QString::fromLatin1(row.file);
        server.set_content(name, row.bytes);
        // A row without its own route uses /nolength/ with the content registered just above; one
        // with a route ignores that content.
        DownloadModel dialog(QString(),
                             {server.url(row.path.isEmpty() ? QStringLiteral("/nolength/") + name : row.path)});
        QSignalSpy success(&dialog, &DownloadModel::download_success);
        QSignalSpy failed(&dialog, &DownloadModel::download_failed);
        dialog.show();
        dialog.onButtonClicked();
        // Waits for either signal, so a wrong outcome is reported at once with its text and not as
        // a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty() || !failed.isEmpty(), 20000);
        if (row.installed) {
            EXPECT_EQ(success.size(), 1) << (failed.isEmpty() ? "" : failed[0][0].toString().toStdString());
            EXPECT_EQ(dialog.label_download->text(), QStringLiteral("下载完成"));
            // The protected detector is compared with its protected bytes: the check loads it, but
            // what is stored is the file as it was sent.
            EXPECT_EQ(file_bytes(folder() + QLatin1Char('/') + name), row.bytes);
            continue;
        }
        ASSERT_EQ(failed.size(), 1);
        EXPECT_TRUE(success.isEmpty());
        // The first arg fills both places marked %1, the second fills %2 with the bytes received.
        // For the chunked row that is 5, the length after decoding.
        EXPECT_EQ(failed[0][0].toString(),
                  QStringLiteral("下载 %1 不完整：服务器没有声明大小，收到的 %2 字节不能作为模型载入\n缺少模型文件：%1")
                      .arg(name)
                      .arg(row.bytes.size()));
        EXPECT_EQ(dialog.label_download->text(), QStringLiteral("下载失败, 请联系客服获取"));
        // Hidden and system files are listed too, so a leftover partial file cannot escape notice
        // by its attributes.
        EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty())
            << "nothing half is left in the model folder";
    }
}

// The person presses × (with the close that cancels) while a model of
// unstated size is being checked: the check sees the stop, the run ends as
// cancelled within half a second, and nothing is installed after it.
TEST_F(DownloadDialog, ACancelDuringTheCheckOfAModelOfUnstatedSizeInstallsNothing)
{
    const QByteArray picture = file_bytes(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR "/img_model.onnx"));
    ASSERT_GT(picture.size(), 1000);
    server.set_content(QStringLiteral("img_model.onnx"), picture);
    DownloadModel dialog(QString(), {server.url(QStringLiteral("/nolength/img_model.onnx"))}, folder());
    dialog.set_cancel_on_close(true);
    // The dialog's own check, entered on the download's thread and held
    // there until the × has been pressed, so the cancel lands inside it.
    const auto check = dialog.download_options.check_unsized;
    // The original check is kept in a copy before the option is replaced, because the replacement
    // below still has to call it. An empty one would leave nothing to test.
    ASSERT_TRUE(check);
    std::atomic<bool> in_check{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> stop_seen{false};
    dialog.download_options.check_unsized = [&, check](int fd, const QString& target,
                                                       const std::function<bool()>& stopped) {
        in_check = true;
        // The wait is bounded so that the download's thread goes on even if the close never comes.
        QDeadlineTimer deadline(scaled_ms(10000));
        while (!closed && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Passes the real stop query through unchanged and notes when it answers true. This proves
        // that the check itself asked during its work, not merely that the run was cancelled
        // around it.
        return check(fd, target, [&stopped, &stop_seen] {
            const bool stop = stopped();
            if (stop)
                stop_seen = true;
            return stop;
        });
    };
    QSignalSpy success(&dialog, &DownloadModel::download_success);
    QSignalSpy failed(&dialog, &DownloadModel::download_failed);
    dialog.show();
    dialog.onButtonClicked();
    // Pressing × before this point would cancel the transfer and never reach the check, so the
    // test first waits until the wrapper has been entered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_check.load(); }, scaled_ms(20000)));
    // While it checks, the dialog says so, not that it still downloads.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return dialog.label_download->text() == QStringLiteral("正在校验 img_model.onnx …"); }, scaled_ms(2000)))
        << dialog.label_download->text().toStdString();
    QElapsedTimer clock;
    clock.start();
    // The dialog is closed before the flag releases the held check. In the other order the check
    // could run to its end and install the model before any stop was set.
    dialog.close();
    closed = true;
    // (A QTRY_ macro that fails only returns: the wait is asserted here.)
    const bool ended = QTest::qWaitFor([&] { return dialog.label_download->text() == QStringLiteral("下载已取消") ||
                                                    !success.isEmpty(); }, scaled_ms(3000));
    // The wait above also ends on a success, so a model installed by mistake is caught by the
    // label comparison without using up the full three seconds.
    const qint64 ended_ms = clock.elapsed();
    EXPECT_TRUE(ended);
    EXPECT_EQ(dialog.label_download->text().toStdString(), "下载已取消");
    EXPECT_LT(ended_ms, scaled_ms(500));
    EXPECT_TRUE(stop_seen) << "the check never saw the stop";
    // Keeps the event loop running a little longer, so a success or failure signal queued late
    // would still be counted.
    QTest::qWait(200);
    EXPECT_TRUE(success.isEmpty()) << "a cancelled download said 下载完成";
    EXPECT_TRUE(failed.isEmpty()) << "a cancel is no failure";
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty())
        << "installed after the cancel: " << QDir(folder()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
}

// The child's side of the two processes below: one dialog that downloads
// one model into a folder, as the program does, and says how it ended.
TEST(DownloadChild, DISABLED_DownloadOneModel)
{
    const QString url = qEnvironmentVariable("ORIVENTA_TEST_URL");
    const QString folder = qEnvironmentVariable("ORIVENTA_TEST_FOLDER");
    ASSERT_FALSE(url.isEmpty());
    ASSERT_FALSE(folder.isEmpty());
    {
        // The inner block destroys the dialog before the background jobs are shut down at the end
        // of the test.
        DownloadModel dialog(QString(), {url}, folder);
        QSignalSpy success(&dialog, &DownloadModel::download_success);
        QSignalSpy failed(&dialog, &DownloadModel::download_failed);
        dialog.show();
        dialog.onButtonClicked();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !success.isEmpty() || !failed.isEmpty(); }, scaled_ms(60000)));
        // A failure text spans several lines, while the parent reads the output line by line, so
        // line breaks are replaced to keep the outcome on one line.
        const QString outcome = success.isEmpty()
                                    ? QStringLiteral("failed ") + failed[0][0].toString().replace(QLatin1Char('\n'), QStringLiteral(" | "))
                                    : QStringLiteral("success");
        std::printf("OUTCOME %s\nLABEL %s\n", outcome.toUtf8().constData(), dialog.label_download->text().toUtf8().constData());
        // Flushed so that both lines have left the buffer before the process goes on to shut down,
        // whatever happens there.
        std::fflush(stdout);
    }
    EXPECT_TRUE(BackgroundJobs::instance().shutdown(5000));
}

// Two processes download one model into one folder, the second starting
// while the first is writing: the second is told (in Chinese) that the file
// is being downloaded and leaves the first's bytes alone; the first
// installs exactly the server's file; only the first says 下载完成.
TEST_F(DownloadDialog, TwoProcessesDownloadingOneModelIntoOneFolder)
{
    constexpr qint64 kSize = 3000000;
    // The first process is the same in both rows; only the route of the second varies. Its reply
    // must not matter, whether it breaks off or would finish well before the first.
    struct Row {
        const char* name;
        QString second_route;
    };
    const Row rows[] = {
        {"the second's reply cut short", QStringLiteral("/cut/m.onnx?size=%1").arg(kSize)},
        {"the second's reply whole and fast", QStringLiteral("/file/m.onnx?size=%1").arg(kSize)},
    };
    const QString target = QDir(folder()).filePath(QStringLiteral("m.onnx"));
    struct Child {
        // A QProcess can be neither copied nor moved, so it is held by pointer to let start()
        // return a Child by value.
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QString outcome;
        QString label;
    };
    const auto start = [&](const QString& route) {
        Child child;
        // Begins with the parent's environment and adds two variables, so the child keeps the
        // settings the program needs to start.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORIVENTA_TEST_URL"), server.url(route));
        env.insert(QStringLiteral("ORIVENTA_TEST_FOLDER"), folder());
        child.process->setProcessEnvironment(env);
        child.process->setWorkingDirectory(tmp.path());
        // Standard error goes straight to the parent's output for reading after a failure, while
        // standard output stays captured for the two result lines.
        child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.process->start(QCoreApplication::applicationFilePath(),
                             {QStringLiteral("--gtest_also_run_disabled_tests"),
                              QStringLiteral("--gtest_filter=DownloadChild.DISABLED_DownloadOneModel")});
        return child;
    };
    // Picks the two marked lines out of everything the test framework prints. The offsets 8 and 6
    // are the lengths of "OUTCOME " and "LABEL ".
    const auto read = [](Child& child) {
        const QStringList lines = QString::fromUtf8(child.process->readAllStandardOutput()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("OUTCOME ")))
                child.outcome = line.mid(8);
            else if (line.startsWith(QStringLiteral("LABEL ")))
                child.label = line.mid(6);
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder()));
        // The first: 3 MB in 8 pieces, a piece every 300 ms.
        Child first = start(QStringLiteral("/slow/m.onnx?size=%1&ms=%2").arg(kSize).arg(scaled_ms(300)));
        // A size above zero for the .part file shows that the first process is already writing; a
        // missing file counts as size 0. With 375000 bytes a piece, the remaining pieces leave
        // time for the second to start meanwhile.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(target + QStringLiteral(".part")).size() > 0; },
                                    scaled_ms(20000)))
            << "the first download never began";
        Child second = start(row.second_route);
        // Waits for both to end, while the event loop keeps the process states up to date.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return first.process->state() == QProcess::NotRunning && second.process->state() == QProcess::NotRunning;
        }, scaled_ms(90000)));
        read(first);
        read(second);
        EXPECT_EQ(first.process->exitCode(), 0);
        // Being turned away is a reported outcome, not an error of the child's test, so the second
        // process exits with 0 as well.
        EXPECT_EQ(second.process->exitCode(), 0);
        EXPECT_EQ(first.outcome.toStdString(), "success");
        EXPECT_EQ(first.label.toStdString(), "下载完成");
        EXPECT_TRUE(second.outcome.startsWith(QStringLiteral("failed 下载 m.onnx 失败：另一个下载正在写入同一个文件")))
            << second.outcome.toStdString();
        EXPECT_EQ(second.label.toStdString(), "下载失败, 请联系客服获取");
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // arrays of three million bytes.
        EXPECT_TRUE(file_bytes(target) == DownloadServer::body_bytes(kSize)) << "the installed file is not the server's";
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")));
    }
}

// A host that trickles a byte now and then never stalls the transfer: the
// update package's minimum rate ends it with its reason.
TEST_F(DownloadDialog, AModelThatTricklesEndsAtTheMinimumRate)
{
    DownloadModel dialog(QString(), urls({"/trickle/img_model.onnx?size=100000&ms=50"}), folder());
    // The same rate over a shorter period, so that the test need not wait a
    // minute: 20 bytes a second is far below it.
    DownloadOptions& options = dialog.download_options;
    // Both limits have to be positive: a zero window would divide by zero below, and a zero rate
    // would give nothing to enforce.
    ASSERT_GT(options.min_rate_window_ms, 0);
    ASSERT_GT(options.min_rate_bytes, 0);
    // Scaling the byte count along with the window keeps the rate as it was. For illustration,
    // 60000 bytes in 60000 ms is 1 byte per ms, which becomes 1000 bytes in 1000 ms.
    const double per_ms = double(options.min_rate_bytes) / options.min_rate_window_ms;
    options.min_rate_window_ms = scaled_ms(1000);
    options.min_rate_bytes = qint64(per_ms * options.min_rate_window_ms);
    QSignalSpy failed(&dialog, &DownloadModel::download_failed);
    dialog.show();
    dialog.onButtonClicked();
    ASSERT_TRUE(failed.wait(scaled_ms(10000)));
    const QString text = failed[0][0].toString();
    // The text is checked at its start and its end, leaving out the measured part between them.
    EXPECT_TRUE(text.startsWith(QStringLiteral("下载 img_model.onnx 太慢："))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n缺少模型文件：img_model.onnx"))) << text.toStdString();
    EXPECT_EQ(dialog.label_download->text(), QStringLiteral("下载失败, 请联系客服获取"));
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A host that sends its compressed copy whatever is asked: refused at its
// headers, nothing installed.
TEST_F(DownloadDialog, AModelSentCompressedIsRefused)
{
    // The stated length of 5 matches the body, so the reply is complete and well formed. The
    // Content-Encoding header is left as the one reason to refuse it.
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello";
    DownloadModel dialog(QString(),
                         {server.url(QStringLiteral("/raw/img_model.onnx?text=") +
                                     QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(reply))))},
                         folder());
    QSignalSpy success(&dialog, &DownloadModel::download_success);
    QSignalSpy failed(&dialog, &DownloadModel::download_failed);
    dialog.show();
    dialog.onButtonClicked();
    QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty() || !failed.isEmpty(), 20000);
    ASSERT_EQ(failed.size(), 1) << "the compressed bytes were installed";
    EXPECT_EQ(failed[0][0].toString(),
              QStringLiteral("下载 img_model.onnx 失败：服务器发送的是经过 gzip 编码（压缩）的数据，而不是文件本身\n"
                             "缺少模型文件：img_model.onnx"));
    EXPECT_TRUE(success.isEmpty());
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(DownloadDialog, CloseCancelsWhenAskedAndOtherwiseTheDownloadGoesOn)
{
    {
        DownloadModel dialog(QString(), urls({"/stall/a.onnx?size=90000&after=20000"}), folder());
        dialog.set_cancel_on_close(true);
        QSignalSpy failed(&dialog, &DownloadModel::download_failed);
        dialog.show();
        dialog.onButtonClicked();
        // A percent in the label shows that bytes have arrived, so the close interrupts a transfer
        // under way and not one still connecting.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.label_download->text().contains(QLatin1Char('%')), 5000);
        dialog.close();
        EXPECT_FALSE(dialog.isVisible());
        // The thread may be finished or already deleted, in which case the guarded pointer is
        // null; either means that it has stopped. The label is awaited separately, since it may
        // change a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.download_thread.isNull() || dialog.download_thread->isFinished(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.label_download->text(), QStringLiteral("下载已取消"), 2000);
        EXPECT_TRUE(failed.isEmpty()) << "a cancel is no failure";
        EXPECT_TRUE(info_bar_titles(&dialog).isEmpty());
        EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());
    }
    {
        // No cancel is asked for here, so closing merely hides the dialog. The object stays alive,
        // its download runs on, and its success signal still arrives.
        DownloadModel dialog(QString(), urls({"/slow/b.onnx?size=4000&ms=80"}), folder());
        QSignalSpy success(&dialog, &DownloadModel::download_success);
        dialog.show();
        dialog.onButtonClicked();
        dialog.close();
        ASSERT_TRUE(success.wait(10000)) << "the hidden dialog still reports its success";
        EXPECT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/b.onnx")));
    }
}

TEST_F(DownloadDialog, OneWriterPerFile)
{
    const QStringList addresses = urls({"/slow/c.onnx?size=8000&ms=150"});
    auto first = std::make_unique<DownloadModel>(QString(), addresses, folder());
    first->show();
    first->onButtonClicked();
    ASSERT_TRUE(first->download_thread);
    // Running downloads are looked up by the files they write, which is how another dialog can
    // find this one.
    EXPECT_EQ(DownloadModel::running_dialog(first->target_paths()), first.get());

    // A second dialog for the same file raises the first and closes itself.
    DownloadModel second(QString(), addresses, folder());
    // The second dialog's button must end in its normal state, because no run of its own was
    // started.
    second.show();
    second.onButtonClicked();
    QTRY_VERIFY_WITH_TIMEOUT(!second.isVisible(), 2000);
    EXPECT_TRUE(second.PushButton_download->isNormal());

    // The first dialog is replaced (deleted) while its thread runs: a new
    // dialog follows that download instead of writing the file a second time.
    first.reset();
    DownloadModel third(QString(), addresses, folder());
    QSignalSpy success(&third, &DownloadModel::download_success);
    third.show();
    third.onButtonClicked();
    // The third dialog shows itself busy although it has sent no request: it waits on the thread
    // that outlived the first dialog, and reports that thread's success as its own.
    EXPECT_FALSE(third.PushButton_download->isNormal());
    ASSERT_TRUE(success.wait(10000));
    int fetched = 0;
    for (const DownloadServer::Request& r : server.requests())
        fetched += r.target.contains("c.onnx") ? 1 : 0;
    // Three dialogs were pressed for this file, yet the server saw it requested once.
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(QFileInfo(folder() + QStringLiteral("/c.onnx")).size(), 8000);
}

// A dialog whose list is only partly on its way (the face model fetched by
// an earlier dialog, the text models not): it follows that download, fetches
// the rest itself and succeeds only with every file of its list in place;
// otherwise it fails and names the files that are missing.
TEST_F(DownloadDialog, AListPartlyOnItsWayIsFetchedWhole)
{
    const QString face = QStringLiteral("FaceRec.onnx");
    const QStringList names = {face, QStringLiteral("det.onnx"), QStringLiteral("rec.onnx")};
    const auto target = [&](const QString& name) { return QDir(folder()).filePath(name); };
    // The delay grows with the time scale, so on a slow machine the face model is still on its way
    // when the second dialog starts.
    const auto slow_face = QStringLiteral("/slow/FaceRec.onnx?size=8000&ms=%1").arg(scaled_ms(150));
    using Step = std::function<void(std::unique_ptr<DownloadModel>&)>;
    // Steps take the owning pointer by reference, so a step can either close the dialog or delete
    // it.
    const Step close = [](std::unique_ptr<DownloadModel>& d) { d->close(); };
    const Step nothing = [](std::unique_ptr<DownloadModel>&) {};
    struct Row {
        const char* earlier;
        QString face_route;
        QString rec_route;
        bool cancel_on_close;
        // What becomes of the earlier dialog before the new one is made, and
        // once the new one has started.
        Step before;
        // Runs after the new dialog's button was pressed, so it can end a download which that
        // dialog is already following.
        Step then;
        QStringList missing;  // at the end; empty: success
    } rows[] = {
        {"closed, its download going on", slow_face, QStringLiteral("/file/rec.onnx?size=3000"), false, close, nothing,
         {}},
        {"replaced (deleted) by its caller", slow_face, QStringLiteral("/file/rec.onnx?size=3000"), false,
         [](std::unique_ptr<DownloadModel>& d) { d.reset(); }, nothing, {}},
        {"closed, and the rest not to be had", slow_face, QStringLiteral("/status/404/rec.onnx"), false, close, nothing,
         {QStringLiteral("rec.onnx")}},
        {"open, then closed with a cancel", QStringLiteral("/stall/FaceRec.onnx?size=8000&after=2000"),
         QStringLiteral("/file/rec.onnx?size=3000"), true, nothing,
         [](std::unique_ptr<DownloadModel>& d) {
             // Once its download is under way (its percent shows).
             EXPECT_TRUE(QTest::qWaitFor([&] { return d->label_download->text().contains(QLatin1Char('%')); },
                                         scaled_ms(5000)));
             d->close();
         },
         {QStringLiteral("FaceRec.onnx")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.earlier);
        QDir(folder()).removeRecursively();
        // The server's record covers all rows, so its length is noted here and only later requests
        // are counted for this row.
        const qsizetype asked_before = server.requests().size();
        auto earlier = std::unique_ptr<DownloadModel>(
            DownloadModel::for_files(QStringLiteral("人脸识别"), {face}, {server.url(row.face_route)}, {target(face)}));
        earlier->set_cancel_on_close(row.cancel_on_close);
        earlier->show();
        earlier->onButtonClicked();
        // After a step that deletes, the pointer is null; that row's later step does nothing with
        // it.
        row.before(earlier);

        std::unique_ptr<DownloadModel> dialog(DownloadModel::for_files(
            QString(), names,
            {server.url(row.face_route), server.url(QStringLiteral("/file/det.onnx?size=3000")), server.url(row.rec_route)},
            {target(names[0]), target(names[1]), target(names[2])}));
        QSignalSpy success(dialog.get(), &DownloadModel::download_success);
        QSignalSpy failed(dialog.get(), &DownloadModel::download_failed);
        dialog->show();
        dialog->onButtonClicked();
        row.then(earlier);
        // Long enough for a dialog that closes itself in favour of a running one to do so, as
        // happens when its whole list is already being fetched.
        QTest::qWait(50);
        EXPECT_TRUE(dialog->isVisible()) << "the dialog closed itself while part of its list was not on its way";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !success.isEmpty() || !failed.isEmpty(); }, scaled_ms(20000)))
            << "the run never ended";
        // Leaves time for a second outcome signal to show up before the two are counted together.
        QTest::qWait(100);
        EXPECT_EQ(success.size() + failed.size(), 1) << "one outcome per run";

        QStringList absent;
        for (const QString& name : names)
            if (!model_source::present(target(name)))
                absent.append(name);
        // Joined into text so that a failure prints the names. The missing files are gathered in
        // the order of the list, so a row must give its own in that order.
        EXPECT_EQ(absent.join(QStringLiteral(", ")).toStdString(), row.missing.join(QStringLiteral(", ")).toStdString());
        if (row.missing.isEmpty()) {
            EXPECT_EQ(success.size(), 1);
            EXPECT_EQ(dialog->label_download->text(), QStringLiteral("下载完成"));
        } else {
            ASSERT_EQ(failed.size(), 1) << "files are missing and no failure was told";
            const QString told = failed.first().first().toString();
            EXPECT_TRUE(told.contains(QStringLiteral("缺少模型文件：") + row.missing.join(QStringLiteral("、"))))
                << told.toStdString();
            EXPECT_EQ(dialog->label_download->text(), QStringLiteral("下载失败, 请联系客服获取"));
            EXPECT_EQ(info_bar_titles(dialog.get()).size(), 1);
        }
        // One writer per file: the face model was asked for once, each
        // text model once.
        QMap<QString, int> asked;
        // Requests are matched by file name within the address, whichever route was used, so the
        // slow, stalled and 404 routes count as well.
        for (const DownloadServer::Request& r : server.requests().mid(asked_before))
            for (const QString& name : names)
                if (r.target.contains(name.toUtf8()))
                    ++asked[name];
        // The value is 1 even for a file that failed: neither the 404 nor the cancelled face model
        // is requested a second time within the run.
        for (const QString& name : names)
            EXPECT_EQ(asked.value(name), 1) << name.toStdString();
        // Ends this row's threads before the next row deletes the folder they write to.
        EXPECT_TRUE(BackgroundJobs::instance().shutdown(scaled_ms(5000)));
    }
}

TEST_F(DownloadDialog, UnusableFolderAndNoHost)
{
    // A plain file where a parent folder is needed makes creating blocker/model fail without
    // depending on permissions.
    QFile blocker(tmp.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    DownloadModel dialog(QString(), urls({"/file/d.onnx?size=10"}), tmp.filePath(QStringLiteral("blocker/model")));
    dialog.show();
    dialog.onButtonClicked();
    // Read straight after the click with no wait: the folder is tried during the press itself,
    // before any address is requested.
    const QStringList bars = info_bar_titles(&dialog);
    ASSERT_EQ(bars.size(), 1);
    EXPECT_TRUE(bars.first().contains(QStringLiteral("无法创建文件夹")));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.PushButton_download->isNormal(), 3000);
    EXPECT_TRUE(server.requests().isEmpty());

    EnvVar none("ORIVENTA_MODEL_HOST", "");
    std::unique_ptr<DownloadModel> offline(
        DownloadModel::for_models(QString(), {QStringLiteral("img_model.onnx"), QStringLiteral("txt_model.onnx")}, folder()));
    // With an empty host there is no address to build, so the dialog can only explain: it names
    // the variable to set, the files wanted and the folder they belong in.
    EXPECT_FALSE(offline->has_source());
    EXPECT_FALSE(offline->PushButton_download->isEnabled());
    EXPECT_TRUE(offline->label_2->text().contains(QStringLiteral("ORIVENTA_MODEL_HOST")));
    EXPECT_TRUE(offline->label_2->text().contains(QStringLiteral("img_model.onnx、txt_model.onnx")));
    EXPECT_TRUE(offline->label_2->text().contains(QDir::toNativeSeparators(folder())));
    // Calls the handler directly, past the disabled button, and nothing must start.
    offline->onButtonClicked();
    EXPECT_TRUE(offline->PushButton_download->isNormal());

    EnvVar host("ORIVENTA_MODEL_HOST", server.base().toUtf8());
    std::unique_ptr<DownloadModel> online(DownloadModel::for_models(QString(), {QStringLiteral("img_model.onnx")}, folder()));
    ASSERT_EQ(online->urls.size(), 1);
    // With a host set, the address is the host followed by a fixed path and the file name. Only
    // its composition is checked; nothing is downloaded here.
    EXPECT_EQ(online->urls.first(), server.url(QStringLiteral("/models/oriventa/c_model/resolve/master/img_model.onnx")));
}

TEST_F(DownloadDialog, DragsWithTheLeftButtonOnly)
{
    DownloadModel dialog(QString(), {}, folder());
    dialog.move(100, 100);
    dialog.show();
    const QPoint start = dialog.pos();
    // The position inside the window stays at (10, 10) in each event, so a drag has to be computed
    // from the global position. A release reports no button held, as a real one does. The event is
    // delivered synchronously, so the position can be read right after.
    auto send = [&](QEvent::Type type, Qt::MouseButton button, QPoint global) {
        QMouseEvent e(type, QPointF(10, 10), QPointF(global), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
        QApplication::sendEvent(&dialog, &e);
    };
    send(QEvent::MouseMove, Qt::NoButton, QPoint(500, 500));
    EXPECT_EQ(dialog.pos(), start) << "a move before any press";
    // A right press must not start a drag, so the window stays put even when moved with that
    // button held.
    send(QEvent::MouseButtonPress, Qt::RightButton, QPoint(200, 200));
    send(QEvent::MouseMove, Qt::RightButton, QPoint(260, 230));
    EXPECT_EQ(dialog.pos(), start);
    send(QEvent::MouseButtonRelease, Qt::RightButton, QPoint(260, 230));
    send(QEvent::MouseButtonPress, Qt::LeftButton, QPoint(200, 200));
    send(QEvent::MouseMove, Qt::LeftButton, QPoint(260, 230));
    // The window follows the pointer's travel: from (200, 200) to (260, 230) is 60 to the right
    // and 30 down.
    EXPECT_EQ(dialog.pos(), start + QPoint(60, 30));
    send(QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(260, 230));
    // The release has ended the drag, so a later move without a button leaves the window where it
    // was dropped.
    send(QEvent::MouseMove, Qt::NoButton, QPoint(300, 300));
    EXPECT_EQ(dialog.pos(), start + QPoint(60, 30));
}

} // namespace
