// The downloader against a local HTTP server on 127.0.0.1: every outcome a
// real host can produce, and what is left on disk after each.

#include "modules/libs/download/download_thread.h"
#include "modules/libs/download/file_downloader.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/download/part_file.h"

#include "download_server.h"
#include "env_var.h"
#include "h2_only_server.h"
#include "slow_disk.h"
#include "time_scale.h"
#include "process_memory.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <sys/stat.h>
#include <netdb.h>

// The name lookup of one host name that nobody answers: it returns only once
// the test lets it (or after a long while), as a resolver that keeps trying
// does. Every other name goes to the system's resolver.
namespace unanswered_lookup {
constexpr const char* kHost = "no-answer.test";
std::mutex mutex;
std::condition_variable change;
bool released = false;
int waiting = 0;
int entered = 0;

void release()
{
    std::unique_lock lock(mutex);
    released = true;
    change.notify_all();
    change.wait_for(lock, std::chrono::seconds(30), [] { return waiting == 0; });
}
} // namespace unanswered_lookup

// A host name that does not exist, answered at once as such.
constexpr const char* kNoSuchHost = "no-such-host.test";

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result) noexcept
{
    using namespace unanswered_lookup;
    if (node && std::strcmp(node, kNoSuchHost) == 0)
        return EAI_NONAME;
    if (node && std::strcmp(node, kHost) == 0) {
        std::unique_lock lock(mutex);
        ++entered;
        ++waiting;
        change.notify_all();
        change.wait_for(lock, std::chrono::milliseconds(scaled_ms(8000)), [] { return released; });
        --waiting;
        change.notify_all();
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct Outcome {
    bool ok = false;
    QString error;
    QList<QPair<qint64, qint64>> progress;
    bool cancelled = false;
    bool malformed = false;
    bool permanent = false;
    qint64 retry_after_ms = -1;
};

// Runs one download to its end (or its cancel) on this thread.
Outcome fetch(const QString& url, const QString& target, const DownloadOptions& options = {},
              bool cancel_on_first_progress = false)
{
    FileDownloader downloader;
    Outcome out;
    QObject::connect(&downloader, &FileDownloader::progress, [&](qint64 received, qint64 total) {
        out.progress.append({received, total});
        if (cancel_on_first_progress && received > 0)
            downloader.cancel();
    });
    QSignalSpy finished(&downloader, &FileDownloader::finished);
    QSignalSpy failed(&downloader, &FileDownloader::failed);
    EXPECT_TRUE(downloader.start(QUrl(url), target, options));
    EXPECT_FALSE(downloader.start(QUrl(url), target, options)) << "a second start while one runs";
    for (int i = 0; i < 200 * kTestTimeScale && finished.isEmpty() && failed.isEmpty(); ++i)
        finished.wait(100);
    EXPECT_EQ(finished.size() + failed.size(), 1) << "exactly one end signal";
    out.ok = !finished.isEmpty();
    if (!failed.isEmpty())
        out.error = failed.first().first().toString();
    out.cancelled = downloader.cancelled();
    out.malformed = downloader.malformed();
    out.permanent = downloader.permanent();
    out.retry_after_ms = downloader.retry_after_ms();
    EXPECT_FALSE(downloader.is_running());
    return out;
}

class Downloads : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    DownloadServer server;
    QString target() const { return tmp.filePath(QStringLiteral("model/a.onnx")); }
    QString part() const { return FileDownloader::part_path(target()); }
};

TEST_F(Downloads, OutcomesTable)
{
    struct Row {
        const char* name;
        QString path;
        int timeout_ms;
        int max_redirects;
        qint64 expected_size;
        bool ok;
        const char* error_part;  // in the readable text
        qint64 file_size;         // of the target after a success
    };
    const Row rows[] = {
        {"plain file", QStringLiteral("/file/a.onnx?size=300000"), 10000, 5, -1, true, "", 300000},
        {"404", QStringLiteral("/status/404/a.onnx"), 10000, 5, -1, false, "服务器返回 404（服务器上没有这个文件）", 0},
        {"500", QStringLiteral("/status/500/a.onnx"), 10000, 5, -1, false, "500", 0},
        {"body cut off", QStringLiteral("/cut/a.onnx?size=200000"), 10000, 5, -1, false, "不完整", 0},
        {"no length", QStringLiteral("/nolength/a.onnx?size=70000"), 10000, 5, -1, true, "", 70000},
        {"length 0", QStringLiteral("/empty/a.onnx"), 10000, 5, -1, false, "空文件", 0},
        {"two redirects", QStringLiteral("/redirect/2/file/a.onnx?size=1000"), 10000, 5, -1, true, "", 1000},
        {"redirect loop past the limit", QStringLiteral("/redirect/9/file/a.onnx?size=1000"), 10000, 3, -1, false,
         "重定向次数过多", 0},
        {"stall past the timeout", QStringLiteral("/stall/a.onnx?size=5000&after=100"), 400, 5, -1, false, "超时", 0},
        {"slow but steady", QStringLiteral("/slow/a.onnx?size=8000&ms=150"), 600, 5, -1, true, "", 8000},
        {"announced size differs from the expected", QStringLiteral("/file/a.onnx?size=1000"), 10000, 5, 999, false,
         "不符", 0},
        {"no length and too short for the expected", QStringLiteral("/nolength/a.onnx?size=1000"), 10000, 5, 2000,
         false, "不符", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target());
        DownloadOptions options;
        options.transfer_timeout_ms = scaled_ms(row.timeout_ms);
        options.max_redirects = row.max_redirects;
        options.expected_size = row.expected_size;
        const Outcome out = fetch(server.url(row.path), target(), options);
        EXPECT_EQ(out.ok, row.ok) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(part())) << "no .part is left";
        if (row.ok) {
            EXPECT_EQ(read_all(target()), DownloadServer::body_bytes(row.file_size));
        } else {
            EXPECT_FALSE(QFileInfo::exists(target())) << "a failure leaves no file under the final name";
            EXPECT_TRUE(out.error.contains(QString::fromUtf8(row.error_part))) << out.error.toStdString();
            EXPECT_TRUE(out.error.contains(QStringLiteral("a.onnx"))) << "the text names the file";
        }
        for (const auto& [received, total] : out.progress) {
            EXPECT_GE(received, 0);
            if (total >= 0)
                EXPECT_LE(received, total);
        }
    }
}

// What the downloader logs while a test runs (Qt's messages: the program
// routes them to its log).
struct LogCapture {
    static QStringList& lines()
    {
        static QStringList all;
        return all;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { lines().append(text); }
    LogCapture() : previous(qInstallMessageHandler(&LogCapture::handler)) { lines().clear(); }
    ~LogCapture() { qInstallMessageHandler(previous); }
    QString joined() const { return lines().join(QLatin1Char('\n')); }
    QtMessageHandler previous;
};

// Every failure a person meets is told in the program's words and names its
// reason; libcurl's, the system's and the server's English goes to the log.
// A host that speaks HTTP/2 alone works.
TEST_F(Downloads, EveryFailureIsToldInThePersonsWordsWithItsReason)
{
    H2OnlyServer h2(DownloadServer::body_bytes(40000));
    const QString in_three_days = QLocale::c().toString(QDateTime::currentDateTimeUtc().addDays(3),
                                                        QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    const QString shown_date = QDateTime::currentDateTime().addDays(3).toString(QStringLiteral("yyyy-MM-dd"));
    const QByteArray cut_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    const auto raw = [&](const QByteArray& reply) {
        return server.url(QStringLiteral("/raw/a.onnx?text=") +
                          QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(reply))));
    };
    PartFile other;  // another download's hold on the .part
    struct Row {
        const char* name;
        QString url;
        std::function<void()> before;
        QString told;           // the whole text ("" for a success)
        const char* logged;     // the English the log keeps
    };
    const std::function<void()> nothing = [] {};
    const Row rows[] = {
        {"a port nothing listens on", QStringLiteral("http://127.0.0.1:1/a.onnx"), nothing,
         QStringLiteral("下载 a.onnx 失败：无法连接到服务器 127.0.0.1：对方拒绝了连接（那里没有在运行的服务）"),
         "connect"},
        {"a body cut short", server.url(QStringLiteral("/cut/a.onnx?size=20000")), nothing,
         QStringLiteral("下载 a.onnx 不完整：收到 10000 字节，应为 20000 字节（连接中断：服务器在文件传完之前关闭了连接）"),
         "transfer closed"},
        {"chunks cut short", raw(cut_chunks), nothing,
         QStringLiteral("下载 a.onnx 不完整：收到 5 字节后连接中断：服务器在文件传完之前关闭了连接"), "transfer closed"},
        {"404", server.url(QStringLiteral("/status/404/a.onnx")), nothing,
         QStringLiteral("下载 a.onnx 失败：服务器返回 404（服务器上没有这个文件）"), "Not Found"},
        {"503 asking for two hours", server.url(QStringLiteral("/status/503/a.onnx?retry_after=7200")), nothing,
         QStringLiteral("下载 a.onnx 失败：服务器返回 503（服务暂时不可用），请在 2 小时后再试"), "answered 503 Status"},
        {"503 asking for a date three days ahead",
         server.url(QStringLiteral("/status/503/a.onnx?retry_after=") +
                    QString::fromLatin1(QUrl::toPercentEncoding(in_three_days))),
         nothing, QStringLiteral("下载 a.onnx 失败：服务器返回 503（服务暂时不可用），请在 %1 ").arg(shown_date),
         "answered 503 Status"},
        {"a host name that does not exist", QStringLiteral("http://%1/a.onnx").arg(QLatin1String(kNoSuchHost)), nothing,
         QStringLiteral("下载 a.onnx 失败：找不到服务器 %1（这个名字无法解析成地址，请检查网络连接和下载地址）")
             .arg(QLatin1String(kNoSuchHost)),
         "resolve"},
        {"a host that speaks HTTP/2 alone", h2.url(QStringLiteral("/a.onnx")), nothing, QString(), "Empty reply"},
        {"a host that closes without a word in either", raw(""), nothing,
         QStringLiteral("下载 a.onnx 失败：连接中断：服务器没有回复任何数据就关闭了连接"), "Empty reply"},
        {"the .part held by another download", server.url(QStringLiteral("/file/a.onnx?size=1000")),
         [&] {
             int error = 0;
             ASSERT_EQ(other.take(part(), false, &error), PartFile::Taken::Yes) << error;
         },
         QStringLiteral("下载 a.onnx 失败：另一个下载正在写入同一个文件（%1），请等它结束后再试").arg(part()), ""},
    };
    const QRegularExpression latin_word(QStringLiteral("[A-Za-z]{2,}"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target());
        other.close();
        QFile::remove(part());
        row.before();
        LogCapture log;
        const Outcome out = fetch(row.url, target());
        if (row.told.isEmpty()) {
            EXPECT_TRUE(out.ok) << out.error.toStdString();
            EXPECT_EQ(read_all(target()), DownloadServer::body_bytes(40000));
        } else {
            EXPECT_FALSE(out.ok);
            if (row.told.endsWith(QLatin1Char(' ')))
                EXPECT_TRUE(out.error.startsWith(row.told) && out.error.endsWith(QStringLiteral(" 之后再试")))
                    << out.error.toStdString();
            else
                EXPECT_EQ(out.error.toStdString(), row.told.toStdString());
            // The names (the file, the host, the folder) are the person's;
            // nothing else in Latin letters reaches them.
            QString rest = out.error;
            for (const QString& name : {part(), target(), QStringLiteral("a.onnx"), QStringLiteral("127.0.0.1"),
                                        QString::fromLatin1(kNoSuchHost)})
                rest.remove(name);
            EXPECT_FALSE(latin_word.match(rest).hasMatch()) << out.error.toStdString();
        }
        EXPECT_TRUE(log.joined().contains(QLatin1String(row.logged), Qt::CaseInsensitive)) << log.joined().toStdString();
        EXPECT_FALSE(QFileInfo::exists(part()) && !other.is_open()) << "no .part is left";
    }
    EXPECT_EQ(h2.answered_requests(), 1);
    EXPECT_GE(h2.refused_connections(), 1) << "the HTTP/1.1 request came first";
    other.close();

    // The .part taken from its folder while the download writes it: the
    // download does not give some other file the name.
    QFile::remove(target());
    QFile::remove(part());
    QTimer::singleShot(scaled_ms(300), [&] { QFile::remove(part()); });
    const Outcome moved = fetch(server.url(QStringLiteral("/slow/a.onnx?size=8000&ms=%1").arg(scaled_ms(150))), target());
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.error.toStdString(),
              QStringLiteral("无法保存 %1：下载中的临时文件 %2 已被移走或替换").arg(target(), part()).toStdString());
    EXPECT_FALSE(QFileInfo::exists(target()));
}

// What stands at the .part's name and is no file of the download's own is
// neither written through nor removed: the download says why it cannot
// write there.
TEST_F(Downloads, APartThatIsNoPlainFileIsLeftAlone)
{
    const QString outside = tmp.filePath(QStringLiteral("outside.txt"));
    struct Row {
        const char* name;
        std::function<bool()> make;
        const char* reason;
    };
    const Row rows[] = {
        {"a folder", [&] { return QDir().mkpath(part()); }, "那里是一个文件夹"},
        {"a pipe", [&] { return ::mkfifo(QFile::encodeName(part()).constData(), 0600) == 0; }, "那里不是普通文件"},
        {"a link to another file",
         [&] {
             write_bytes(outside, "the person's own file");
             return QFile::link(outside, part());
         },
         "那里是一个符号链接"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir().mkpath(QFileInfo(part()).absolutePath());
        ASSERT_TRUE(row.make());
        const Outcome out = fetch(server.url(QStringLiteral("/file/a.onnx?size=1000")), target());
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error.toStdString(),
                  QStringLiteral("无法写入临时文件：%1（%2）").arg(part(), QString::fromUtf8(row.reason)).toStdString());
        EXPECT_FALSE(QFileInfo::exists(target()));
        const QFileInfo left(part());
        EXPECT_TRUE(left.exists() || left.isSymLink()) << "what stood there was removed";
        if (left.isSymLink())
            EXPECT_EQ(read_all(outside), QByteArray("the person's own file"));
        if (left.isDir())
            QDir(part()).removeRecursively();
        else
            QFile::remove(part());
    }
}

// On a file system that keeps no locks a download goes on as it did before
// there were any, and the log says that nothing keeps a second writer out.
TEST_F(Downloads, WhereNoLockCanBeTakenTheDownloadGoesOn)
{
    struct Seam {
        Seam() { PartFile::test_seam::set_lock_error(ENOLCK); }
        ~Seam() { PartFile::test_seam::set_lock_error(0); }
    } seam;
    LogCapture log;
    const Outcome out = fetch(server.url(QStringLiteral("/file/a.onnx?size=30000")), target());
    EXPECT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(read_all(target()), DownloadServer::body_bytes(30000));
    EXPECT_FALSE(QFileInfo::exists(part()));
    EXPECT_TRUE(log.joined().contains(QStringLiteral("cannot be locked here"))) << log.joined().toStdString();
}

// A failure that asking again cannot change is told from one that may heal,
// and what the server asks for its next request is kept.
TEST_F(Downloads, WhatCannotHealIsToldApart)
{
    const QString in_a_minute = QLocale::c().toString(QDateTime::currentDateTimeUtc().addSecs(60),
                                                      QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    struct Row {
        const char* name;
        QString path;
        bool permanent;
        qint64 retry_after_at_least_ms;  // -1: none asked for
        qint64 retry_after_at_most_ms;
    };
    const Row rows[] = {
        {"404", QStringLiteral("/status/404/a.onnx"), true, -1, -1},
        {"403", QStringLiteral("/status/403/a.onnx"), true, -1, -1},
        {"410", QStringLiteral("/status/410/a.onnx"), true, -1, -1},
        {"501", QStringLiteral("/status/501/a.onnx"), true, -1, -1},
        {"empty body", QStringLiteral("/empty/a.onnx"), true, -1, -1},
        {"redirect loop", QStringLiteral("/redirect/9/file/a.onnx?size=10"), true, -1, -1},
        {"redirect to nowhere", QStringLiteral("/moved/a.onnx?to=ftp%3A%2F%2F127.0.0.1%2Fa"), true, -1, -1},
        {"500", QStringLiteral("/status/500/a.onnx"), false, -1, -1},
        {"502", QStringLiteral("/status/502/a.onnx"), false, -1, -1},
        {"408", QStringLiteral("/status/408/a.onnx"), false, -1, -1},
        {"429 with Retry-After in seconds", QStringLiteral("/status/429/a.onnx?retry_after=7"), false, 7000, 7000},
        {"503 with Retry-After as a date", QStringLiteral("/status/503/a.onnx?retry_after=") +
                                               QString::fromLatin1(QUrl::toPercentEncoding(in_a_minute)),
         false, 55000, 60000},
        {"503 with Retry-After unreadable", QStringLiteral("/status/503/a.onnx?retry_after=soon"), false, -1, -1},
        {"body cut off", QStringLiteral("/cut/a.onnx?size=20000"), false, -1, -1},
        {"stall", QStringLiteral("/stall/a.onnx?size=5000&after=100"), false, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DownloadOptions options;
        options.transfer_timeout_ms = scaled_ms(400);
        options.max_redirects = 3;
        const Outcome out = fetch(server.url(row.path), target(), options);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.permanent, row.permanent) << out.error.toStdString();
        if (row.retry_after_at_least_ms < 0) {
            EXPECT_EQ(out.retry_after_ms, -1);
        } else {
            EXPECT_GE(out.retry_after_ms, row.retry_after_at_least_ms);
            EXPECT_LE(out.retry_after_ms, row.retry_after_at_most_ms);
        }
    }
}

// Replies given whole, then the connection closes: sound framings in their
// lawful variants arrive as the file; the rest is malformed, at once, and not
// worth asking for again.
TEST_F(Downloads, ReplyFramings)
{
    struct Row {
        const char* name;
        const char* reply;
        const char* file;  // nullptr: fails
        bool malformed;
        const char* error_part;
    };
    const char* const ok = "HTTP/1.1 200 OK\r\n";
    const char* const te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Row rows[] = {
        {"extensions, blanks and a trailer", "5 ; x=1\r\nhello\r\n6;y\r\n world\r\n0\r\nX-T: 1\r\n\r\n", "hello world",
         false, ""},
        {"bare line feeds, upper-case hex", "A\n0123456789\n0\n\n", "0123456789", false, ""},
        {"data without its line end", "5\r\nhelloXX0\r\n\r\n", nullptr, true, "格式错误"},
        {"letters after the size", "5zz\r\nhello\r\n0\r\n\r\n", nullptr, true, "格式错误"},
        {"a control byte in an extension", "5;\x01\r\nhello\r\n0\r\n\r\n", nullptr, true, "格式错误"},
        {"cut before the last chunk", "5\r\nhello\r\n", nullptr, false, "连接中断"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target());
        const QByteArray reply = QByteArray(te) + row.reply;
        const Outcome out = fetch(server.url(QStringLiteral("/raw/a.onnx?text=") +
                                             QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(reply)))),
                                  target());
        EXPECT_EQ(out.ok, row.file != nullptr) << out.error.toStdString();
        if (row.file)
            EXPECT_EQ(read_all(target()), QByteArray(row.file));
        else
            EXPECT_TRUE(out.error.contains(QString::fromUtf8(row.error_part))) << out.error.toStdString();
        EXPECT_EQ(out.malformed, row.malformed);
        EXPECT_EQ(out.permanent, row.malformed);
        EXPECT_FALSE(QFileInfo::exists(part()));
    }
    // Headers that break the rules.
    const char* const heads[] = {
        "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
        "Content-Length: 5x\r\n\r\nhello",
        "no colon here\r\n\r\nhello",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        const QByteArray reply = QByteArray(ok) + head;
        const Outcome out = fetch(server.url(QStringLiteral("/raw/a.onnx?text=") +
                                             QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(reply)))),
                                  target());
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.malformed) << out.error.toStdString();
        EXPECT_EQ(out.error, QStringLiteral("下载 a.onnx 失败：服务器的回复格式错误"));
        EXPECT_FALSE(QFileInfo::exists(target()));
    }
}

// Only the file's own bytes are asked for and taken: a body in any other
// content coding is refused at its headers, for good, and nothing is kept.
TEST_F(Downloads, ContentCodingsOtherThanIdentityAreRefused)
{
    struct Row {
        const char* name;
        const char* headers;
        bool ok;
        const char* coding;  // named in the reason
    };
    const Row rows[] = {
        {"gzip", "Content-Encoding: gzip\r\n", false, "gzip"},
        {"upper-case, after identity", "Content-Encoding: identity, GZIP\r\n", false, "gzip"},
        {"br in a second header", "Content-Encoding: identity\r\nContent-Encoding: br\r\n", false, "br"},
        {"identity", "Content-Encoding: identity\r\n", true, ""},
        {"empty", "Content-Encoding:\r\n", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target());
        const int before = int(server.requests().size());
        const QByteArray reply = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n") + row.headers + "\r\nhello";
        const Outcome out = fetch(server.url(QStringLiteral("/raw/a.onnx?text=") +
                                             QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(reply)))),
                                  target());
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(server.requests().last().accept_encoding, QByteArray("identity"));
        EXPECT_EQ(out.ok, row.ok) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(part()));
        if (row.ok) {
            EXPECT_EQ(read_all(target()), QByteArray("hello"));
            continue;
        }
        EXPECT_EQ(out.error, QStringLiteral("下载 a.onnx 失败：服务器发送的是经过 %1 编码（压缩）的数据，而不是文件本身")
                                 .arg(QString::fromLatin1(row.coding)));
        EXPECT_TRUE(out.permanent);
        EXPECT_FALSE(out.malformed);
        EXPECT_FALSE(QFileInfo::exists(target()));
    }
}

// A byte every 50 ms never stalls a transfer: only the minimum rate ends it.
TEST_F(Downloads, ATrickleEndsAtTheMinimumRateASteadyTransferDoesNot)
{
    DownloadOptions options;
    options.transfer_timeout_ms = scaled_ms(400);
    options.min_rate_window_ms = scaled_ms(500);
    options.min_rate_bytes = 1000;
    const Outcome trickle = fetch(server.url(QStringLiteral("/trickle/a.onnx?size=100000&ms=50")), target(), options);
    EXPECT_FALSE(trickle.ok);
    EXPECT_TRUE(trickle.error.contains(QStringLiteral("太慢"))) << trickle.error.toStdString();
    EXPECT_TRUE(trickle.error.contains(QStringLiteral("a.onnx"))) << trickle.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target()));
    EXPECT_FALSE(QFileInfo::exists(part()));

    const Outcome steady = fetch(server.url(QStringLiteral("/slow/a.onnx?size=80000&ms=150")), target(), options);
    EXPECT_TRUE(steady.ok) << steady.error.toStdString();
    EXPECT_EQ(read_all(target()), DownloadServer::body_bytes(80000));
}

TEST_F(Downloads, LeftoversAndResume)
{
    const qint64 size = 50000;
    const QByteArray whole = DownloadServer::body_bytes(size);
    struct Row {
        const char* name;
        QString route;
        QByteArray leftover;
        bool resume;
        QByteArray expected_range;  // the Range header of the first request
    };
    const Row rows[] = {
        {"leftover discarded without resume", QStringLiteral("file"), QByteArray(3000, 'x'), false, {}},
        {"leftover continued with Range", QStringLiteral("file"), whole.left(3000), true, "bytes=3000-"},
        {"server ignores Range: whole file again", QStringLiteral("norange"), QByteArray(3000, 'x'), true,
         "bytes=3000-"},
        {"leftover longer than the file: fresh start", QStringLiteral("file"), QByteArray(size + 10, 'x'), true,
         "bytes=50010-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target());
        write_bytes(part(), row.leftover);
        const int before = int(server.requests().size());
        DownloadOptions options;
        options.resume = row.resume;
        const Outcome out = fetch(server.url(QStringLiteral("/%1/a.onnx?size=%2").arg(row.route).arg(size)), target(),
                                  options);
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_EQ(read_all(target()), whole);
        EXPECT_FALSE(QFileInfo::exists(part()));
        EXPECT_EQ(server.requests().at(before).range, row.expected_range);
    }

    // A transfer cut off with resume on keeps its bytes; the next start asks
    // for the rest only.
    QFile::remove(target());
    DownloadOptions options;
    options.resume = true;
    Outcome cut = fetch(server.url(QStringLiteral("/cut/a.onnx?size=%1").arg(size)), target(), options);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(read_all(part()), whole.left(size / 2));
    EXPECT_FALSE(QFileInfo::exists(target()));
    const Outcome rest = fetch(server.url(QStringLiteral("/file/a.onnx?size=%1").arg(size)), target(), options);
    ASSERT_TRUE(rest.ok) << rest.error.toStdString();
    EXPECT_EQ(server.requests().last().range, QByteArray("bytes=25000-"));
    EXPECT_EQ(read_all(target()), whole);
}

TEST_F(Downloads, CancelLeavesACompleteFileOrNone)
{
    // An older complete file stays as it was; the cancelled one never lands.
    write_bytes(target(), "older complete file");
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "resume" : "no resume");
        DownloadOptions options;
        options.resume = resume;
        const Outcome out =
            fetch(server.url(QStringLiteral("/stall/a.onnx?size=9000&after=4000")), target(), options, true);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.cancelled);
        EXPECT_TRUE(out.error.contains(QStringLiteral("取消"))) << out.error.toStdString();
        EXPECT_EQ(read_all(target()), QByteArray("older complete file"));
        EXPECT_EQ(QFileInfo::exists(part()), resume) << "only a resumable run keeps its bytes";
        QFile::remove(part());
    }
}

// A name lookup that hangs holds up neither a cancel nor the stall timeout:
// the transfer ends at once, whatever the resolver thread still waits for.
TEST_F(Downloads, AHangingNameLookupHoldsUpNoEnd)
{
    struct Row {
        const char* name;
        bool cancel;
        int timeout_ms;
        const char* error_part;
    };
    const Row rows[] = {
        {"cancel", true, 60000, "已取消"},
        {"stall timeout", false, 300, "超时"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(unanswered_lookup::mutex);
            unanswered_lookup::released = false;
        }
        const int entered_before = [] {
            std::lock_guard lock(unanswered_lookup::mutex);
            return unanswered_lookup::entered;
        }();
        FileDownloader downloader;
        QSignalSpy failed(&downloader, &FileDownloader::failed);
        DownloadOptions options;
        options.transfer_timeout_ms = scaled_ms(row.timeout_ms);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(downloader.start(QUrl(QStringLiteral("http://%1/a.onnx").arg(QLatin1String(unanswered_lookup::kHost))),
                                     target(), options));
        EXPECT_TRUE(QTest::qWaitFor([&] {
            std::lock_guard lock(unanswered_lookup::mutex);
            return unanswered_lookup::entered > entered_before;
        }, scaled_ms(5000))) << "the lookup began";
        if (row.cancel) {
            clock.restart();
            downloader.cancel();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty(); }, scaled_ms(4000)));
        const qint64 ended_ms = clock.elapsed();
        unanswered_lookup::release();
        ASSERT_EQ(failed.size(), 1);
        const QString error = failed.first().first().toString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(row.error_part))) << error.toStdString();
        EXPECT_LT(ended_ms, scaled_ms(row.cancel ? 1000 : 2000)) << "the end waited for the resolver";
        EXPECT_FALSE(downloader.is_running());
        EXPECT_FALSE(QFileInfo::exists(part()));
        EXPECT_FALSE(QFileInfo::exists(target()));
    }
}

TEST_F(Downloads, UnusableTargetsAndAddresses)
{
    // A folder under the target's name is never replaced.
    QDir().mkpath(target());
    Outcome out = fetch(server.url(QStringLiteral("/file/a.onnx?size=10")), target());
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("文件夹"))) << out.error.toStdString();
    EXPECT_TRUE(QFileInfo(target()).isDir());

    // A target folder that cannot be created (a file stands in its way).
    write_bytes(tmp.filePath(QStringLiteral("blocked")), "a file");
    out = fetch(server.url(QStringLiteral("/file/a.onnx?size=10")), tmp.filePath(QStringLiteral("blocked/m/a.onnx")));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("无法创建文件夹"))) << out.error.toStdString();

    for (const char* bad : {"ftp://127.0.0.1/a.onnx", "not a url", "http:///a.onnx"}) {
        out = fetch(QString::fromUtf8(bad), tmp.filePath(QStringLiteral("b.onnx")));
        EXPECT_FALSE(out.ok) << bad;
        EXPECT_TRUE(out.error.contains(QStringLiteral("无效"))) << out.error.toStdString();
    }
}

// Over TLS the downloader trusts what Qt's own TLS trusts: a certificate
// nobody vouches for is refused, the same one added to Qt's default
// configuration is taken; and no redirect leads from https to http.
TEST(DownloadsOverTls, TrustIsQtsDefaultConfiguration)
{
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("a.onnx"));
    // Each handshake loads every trusted certificate: slow in a sanitizer build.
    DownloadOptions options;
    options.transfer_timeout_ms = scaled_ms(10000);
    DownloadServer tls(DownloadServer::Scheme::Https);
    DownloadServer plain;
    ASSERT_FALSE(tls.certificate().isNull());
    const QString url = tls.url(QStringLiteral("/file/a.onnx?size=5000"));
    ASSERT_TRUE(url.startsWith(QStringLiteral("https://")));

    Outcome out = fetch(url, target, options);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("安全连接失败"))) << out.error.toStdString();
    EXPECT_TRUE(out.permanent) << "a refused certificate is refused again";
    EXPECT_FALSE(QFileInfo::exists(target));

    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificates({tls.certificate()});
    QSslConfiguration::setDefaultConfiguration(trusting);
    out = fetch(url, target, options);
    EXPECT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(read_all(target), DownloadServer::body_bytes(5000));

    QFile::remove(target);
    const QString down = plain.url(QStringLiteral("/file/a.onnx?size=5000"));
    out = fetch(tls.url(QStringLiteral("/moved/a.onnx?to=") + QString::fromLatin1(QUrl::toPercentEncoding(down))),
                target, options);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("拒绝从 https 重定向到 http"))) << out.error.toStdString();
    EXPECT_TRUE(out.permanent);
    EXPECT_TRUE(plain.requests().isEmpty());
    QSslConfiguration::setDefaultConfiguration(before);

    // Trust taken away again is taken away for the next download.
    QFile::remove(target);
    out = fetch(url, target, options);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("安全连接失败"))) << out.error.toStdString();
}

// Each certificate a secure connection is refused over has its own reason in
// the user's words; OpenSSL's English is not shown.
TEST(DownloadsOverTls, EachRefusedCertificateHasItsOwnReason)
{
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("a.onnx"));
    DownloadOptions options;
    options.transfer_timeout_ms = scaled_ms(10000);
    struct Row {
        const char* name;
        DownloadServer::Certificate kind;
        bool trusted;  // its certificate added to Qt's default configuration
        const char* reason;
    };
    const Row rows[] = {
        {"issuer nobody trusts", DownloadServer::Certificate::Valid, false, "服务器的证书不是由受信任的机构签发的"},
        {"expired", DownloadServer::Certificate::Expired, true, "服务器的证书已过期"},
        {"made out for another name", DownloadServer::Certificate::OtherName, true,
         "服务器的证书是发给别的网站的，不属于 127.0.0.1"},
    };
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DownloadServer tls(DownloadServer::Scheme::Https, row.kind);
        ASSERT_FALSE(tls.certificate().isNull());
        QSslConfiguration configuration = before;
        if (row.trusted)
            configuration.addCaCertificates({tls.certificate()});
        QSslConfiguration::setDefaultConfiguration(configuration);
        const Outcome out = fetch(tls.url(QStringLiteral("/file/a.onnx?size=5000")), target, options);
        QSslConfiguration::setDefaultConfiguration(before);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error.toStdString(), std::string("下载 a.onnx 失败：安全连接失败，") + row.reason);
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_FALSE(QFileInfo::exists(FileDownloader::part_path(target)));
        EXPECT_TRUE(tls.requests().isEmpty()) << "nothing was asked over the refused connection";
    }
}

// ---- The list runner on its own thread.

struct ListRun {
    QList<int> percents;
    bool finished = false;
    QString error;
};

ListRun run_thread(DownloadThread& thread, std::function<void()> on_first_progress = {})
{
    ListRun run;
    QObject::connect(&thread, &DownloadThread::progress_signal, &thread, [&](int p) {
        run.percents.append(p);
        if (on_first_progress && run.percents.size() == 1)
            on_first_progress();
    }, Qt::QueuedConnection);
    // The ends are taken on this thread, queued like every receiver of the
    // runner's signals (a QSignalSpy would record them on the runner's own
    // thread while this one reads).
    bool failed = false;
    QObject::connect(&thread, &DownloadThread::download_finished_signal, &thread, [&] { run.finished = true; },
                     Qt::QueuedConnection);
    QObject::connect(&thread, &DownloadThread::error_msg, &thread, [&](const QString& message) {
        if (!failed)
            run.error = message;
        failed = true;
    }, Qt::QueuedConnection);
    thread.start();
    QTest::qWaitFor([&] { return run.finished || failed; }, 30000);
    EXPECT_TRUE(thread.wait(5000));
    QCoreApplication::processEvents();
    for (int p : run.percents) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 100);
    }
    return run;
}

TEST_F(Downloads, ListRunsInOrderWithOverallPercent)
{
    const QString folder = tmp.filePath(QStringLiteral("model"));
    DownloadThread thread(DownloadThread::into_folder(
        {server.url(QStringLiteral("/file/big.onnx?size=400000")), server.url(QStringLiteral("/file/small.onnx?size=10")),
         server.url(QStringLiteral("/nolength/unknown.onnx?size=3000"))},
        folder));
    const ListRun run = run_thread(thread);
    EXPECT_TRUE(run.finished) << run.error.toStdString();
    EXPECT_TRUE(std::is_sorted(run.percents.begin(), run.percents.end()));
    EXPECT_TRUE(run.percents.contains(33)) << "the first file complete is one third, whatever its size";
    EXPECT_EQ(run.percents.last(), 100);
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/big.onnx")).size(), 400000);
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/small.onnx")).size(), 10);
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/unknown.onnx")).size(), 3000);

    EXPECT_EQ(DownloadThread::overall_percent(0, 2, 50, 100), 25);
    EXPECT_EQ(DownloadThread::overall_percent(1, 2, 0, 100), 50);
    EXPECT_EQ(DownloadThread::overall_percent(1, 2, 500, -1), 50) << "unknown total counts as nothing yet";
    EXPECT_EQ(DownloadThread::overall_percent(1, 2, 900, 100), 100) << "never past 100";
    EXPECT_EQ(DownloadThread::overall_percent(0, 0, 0, 0), 100);
}

// A file that comes a byte at a time is reported once per thousandth of it,
// not once per byte; its end always is.
TEST_F(Downloads, FileProgressComesOncePerThousandth)
{
    const qint64 size = 1200;
    DownloadThread thread(DownloadThread::into_folder(
        {server.url(QStringLiteral("/trickle/t.onnx?size=%1&ms=1").arg(size)),
         server.url(QStringLiteral("/nolength/u.onnx?size=200000"))},
        tmp.filePath(QStringLiteral("model"))));
    struct Report {
        int index;
        qint64 received;
        qint64 total;
    };
    QList<Report> reports;
    QObject::connect(&thread, &DownloadThread::file_progress, &thread,
                     [&](int index, qint64 received, qint64 total) { reports.append({index, received, total}); },
                     Qt::QueuedConnection);
    bool finished = false;
    QObject::connect(&thread, &DownloadThread::download_finished_signal, &thread, [&] { finished = true; },
                     Qt::QueuedConnection);
    // Waits in an event loop, so the server's byte timer keeps its pace.
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(scaled_ms(30000), &loop, &QEventLoop::quit);
    thread.start();
    loop.exec();
    ASSERT_TRUE(thread.wait(5000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(finished);
    ASSERT_FALSE(reports.isEmpty());
    int repeats = 0;
    QPair<int, int> last_share(-1, -2);
    for (const Report& r : std::as_const(reports)) {
        const QPair<int, int> share(r.index, r.total > 0 ? int(r.received * 1000 / r.total) : -1);
        repeats += share == last_share;
        last_share = share;
    }
    EXPECT_EQ(repeats, 0) << "of " << reports.size() << " reports";
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.index == 1; }), 1)
        << "a file of unknown size: once";
    const auto last_of_first = std::find_if(reports.rbegin(), reports.rend(), [](const Report& r) { return r.index == 0; });
    ASSERT_NE(last_of_first, reports.rend());
    EXPECT_EQ(last_of_first->received, size);
    EXPECT_EQ(last_of_first->total, size);
}

TEST_F(Downloads, ListStopsAtTheFirstFailure)
{
    const QString folder = tmp.filePath(QStringLiteral("model"));
    DownloadThread thread(DownloadThread::into_folder({server.url(QStringLiteral("/file/one.onnx?size=100")),
                                                       server.url(QStringLiteral("/status/404/two.onnx")),
                                                       server.url(QStringLiteral("/file/three.onnx?size=100"))},
                                                      folder));
    const ListRun run = run_thread(thread);
    EXPECT_FALSE(run.finished);
    EXPECT_TRUE(run.error.contains(QStringLiteral("two.onnx")) && run.error.contains(QStringLiteral("404")))
        << run.error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/one.onnx")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/two.onnx")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/three.onnx")));
    for (const DownloadServer::Request& r : server.requests())
        EXPECT_FALSE(r.target.contains("three")) << "the rest is not tried";
}

TEST_F(Downloads, ListCancelledFromAnotherThreadAndEmptyList)
{
    const QString folder = tmp.filePath(QStringLiteral("model"));
    DownloadThread thread(DownloadThread::into_folder(
        {server.url(QStringLiteral("/stall/s.onnx?size=100000&after=30000"))}, folder));
    const ListRun run = run_thread(thread, [&] { thread.cancel(); });
    EXPECT_FALSE(run.finished);
    EXPECT_TRUE(thread.was_cancelled());
    EXPECT_TRUE(run.error.contains(QStringLiteral("取消"))) << run.error.toStdString();
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty()) << "neither the file nor its .part";

    DownloadThread empty({});
    const ListRun nothing = run_thread(empty);
    EXPECT_TRUE(nothing.finished);
    EXPECT_TRUE(nothing.percents.isEmpty());
}


// Bodies without end and without a bound, sent as fast as the client takes
// them, on the thread of a list run as the windows run it: what arrives goes
// to the disk as it comes, whatever one chunk announces, and a cancel from
// another thread ends the run at once.
TEST_F(Downloads, BodiesWithoutEndKeepMemoryFlatAndEndAtACancel)
{
    constexpr qint64 kVolume = qint64(160) << 20;
    struct Row {
        const char* name;
        QString path;
    };
    const Row rows[] = {
        {"one chunk of 7fffffffffffffff bytes",
         QStringLiteral("/chunked/s.onnx?head=7fffffffffffffff%0D%0A&fill=zeros&fast=1")},
        {"one chunk of 4 GiB of garbage", QStringLiteral("/chunked/s.onnx?head=100000000%0D%0A&fill=garbage&fast=1")},
        {"chunks of 64 KiB", QStringLiteral("/endless/s.onnx")},
    };
    const QString folder = tmp.filePath(QStringLiteral("model"));
    const QString part = FileDownloader::part_path(folder + QStringLiteral("/s.onnx"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DownloadThread thread(DownloadThread::into_folder({server.url(row.path)}, folder));
        QString error;
        bool ended = false;
        QObject::connect(&thread, &DownloadThread::error_msg, &thread, [&](const QString& message) {
            error = message;
            ended = true;
        }, Qt::QueuedConnection);
        QObject::connect(&thread, &DownloadThread::download_finished_signal, &thread, [&] { ended = true; },
                         Qt::QueuedConnection);
        const qint64 memory_before = process_memory("VmRSS:");
        // The peak, not what is left at the end: memory freed again before the
        // end is what this looks for.
        ASSERT_TRUE(reset_peak_memory()) << "the peak of this process cannot be measured here";
        thread.start();
        QElapsedTimer clock;
        clock.start();
        while (!ended && QFileInfo(part).size() < kVolume && clock.elapsed() < scaled_ms(60000))
            QTest::qWait(5);
        ASSERT_FALSE(ended) << error.toStdString();
        ASSERT_GE(QFileInfo(part).size(), kVolume) << "the body was not followed";
        QElapsedTimer cancel_clock;
        cancel_clock.start();
        thread.cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, scaled_ms(10000)));
        const qint64 cancel_ms = cancel_clock.elapsed();
        EXPECT_TRUE(thread.wait(5000));
        EXPECT_TRUE(error.contains(QStringLiteral("取消"))) << error.toStdString();
        EXPECT_LT(cancel_ms, scaled_ms(500));
        EXPECT_FALSE(QFileInfo::exists(part));
#if !defined(__SANITIZE_ADDRESS__)
        // (An address-sanitizer build keeps freed memory in quarantine.)
        const qint64 peak = process_memory("VmHWM:");
        EXPECT_LT(peak - memory_before, qint64(48) << 20)
            << "peak " << (peak >> 20) << " MiB, before " << (memory_before >> 20) << " MiB";
#else
        (void)memory_before;
#endif
    }
}

// A fast server and a disk that writes a megabyte a second and frees a
// quarter of one: a cancel from another thread ends the run at once, not
// once the bytes the client has already read are on the disk, nor once the
// .part's blocks are free again.
TEST_F(Downloads, ACancelIsSeenAtOnceOnASlowDisk)
{
    const QString folder = tmp.filePath(QStringLiteral("model"));
    const QString part = FileDownloader::part_path(folder + QStringLiteral("/s.onnx"));
    SlowDisk disk(qint64(1) << 20, qint64(256) << 10);
    DownloadThread thread(DownloadThread::into_folder({server.url(QStringLiteral("/endless/s.onnx?fast=1"))}, folder));
    QString error;
    bool ended = false;
    QObject::connect(&thread, &DownloadThread::error_msg, &thread, [&](const QString& message) {
        error = message;
        ended = true;
    }, Qt::QueuedConnection);
    QObject::connect(&thread, &DownloadThread::download_finished_signal, &thread, [&] { ended = true; },
                     Qt::QueuedConnection);
    thread.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended || SlowDisk::bytes_written() >= (qint64(512) << 10); },
                                scaled_ms(20000)));
    ASSERT_FALSE(ended) << error.toStdString();
    QElapsedTimer clock;
    clock.start();
    thread.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, scaled_ms(15000)));
    const qint64 cancel_ms = clock.elapsed();
    EXPECT_TRUE(thread.wait(5000));
    EXPECT_TRUE(error.contains(QStringLiteral("取消"))) << error.toStdString();
    EXPECT_LT(cancel_ms, scaled_ms(500)) << "after " << SlowDisk::bytes_written() << " bytes on the disk";
    EXPECT_FALSE(QFileInfo::exists(part));
}

TEST(ModelSource, HostPresenceAndMissing)
{
    {
        EnvVar none("ORIVENTA_MODEL_HOST", "");
        EXPECT_TRUE(model_source::base_url().isEmpty());
        EXPECT_TRUE(model_source::urls({QStringLiteral("a.onnx")}).isEmpty());
    }
    {
        EnvVar host("ORIVENTA_MODEL_HOST", "models.example.org/");
        EXPECT_EQ(model_source::urls({QStringLiteral("txt_model.onnx")}),
                  QStringList{QStringLiteral("https://models.example.org/models/oriventa/c_model/resolve/master/txt_model.onnx")});
    }
    {
        EnvVar host("ORIVENTA_MODEL_HOST", "http://127.0.0.1:8080");
        EXPECT_EQ(model_source::base_url(), QStringLiteral("http://127.0.0.1:8080/models/oriventa/c_model/resolve/master/"));
    }
    QTemporaryDir tmp;
    write_bytes(tmp.filePath(QStringLiteral("full.onnx")), "model");
    write_bytes(tmp.filePath(QStringLiteral("empty.onnx")), "");
    write_bytes(tmp.filePath(QStringLiteral("half.onnx.part")), "mod");
    QDir().mkpath(tmp.filePath(QStringLiteral("folder.onnx")));
    EXPECT_EQ(model_source::missing({QStringLiteral("full.onnx"), QStringLiteral("empty.onnx"), QStringLiteral("half.onnx"),
                                     QStringLiteral("folder.onnx"), QStringLiteral("none.onnx")},
                                    tmp.path()),
              (QStringList{QStringLiteral("empty.onnx"), QStringLiteral("half.onnx"), QStringLiteral("folder.onnx"),
                           QStringLiteral("none.onnx")}));
}

} // namespace
