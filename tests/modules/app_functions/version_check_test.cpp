// The update check against a local update service on 127.0.0.1: what the
// user's own check and the silent check at start-up show for each answer.
#include "controller_test_support.h"

#include "modules/app_functions/version_check.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/core/request.h"
#include "modules/window_utils/update_windows/window_download.h"
#include "modules/window_utils/update_windows/window_update.h"

#include <QPushButton>
#include <atomic>
#include <thread>
#include <QTcpServer>
#include <QTcpSocket>

using namespace controller_test;

namespace {

// Answers POST /update with a canned reply: a status line and a body, or
// silence (the connection stays open without a word).
class UpdateService : public QObject {
public:
    // Port 0 lets the system pick a free port, so parallel runs do not collide; url() reads the
    // chosen port back. The constructor already listens, so the address is valid as soon as the
    // object exists.
    UpdateService()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop takes them all.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The socket now lives as long as the service. Its address therefore stays unique
                // as a key in buffers_ and is not reused by a later connection.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_read(socket); });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/update").arg(server_.serverPort()); }

    // The reply settings are read when a request is complete, so a test sets them before it starts
    // the check.
    int status = 200;
    QByteArray body;
    bool silent = false;
    QByteArray last_request;

private:
    // A request may arrive in pieces, so this runs once per piece and collects them per connection
    // until headers and body are complete. With the headers ending at byte 100 and a
    // Content-Length of 19, it waits for 100 + 4 + 19 = 123 bytes.
    void on_read(QTcpSocket* socket)
    {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. The name with its colon is 15 characters long, hence mid(15). Without such a
        // header the length stays 0 and the request is complete at the blank line.
        for (const QByteArray& line : buffer.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        // Stored before the silent check, so a test can see that the request arrived even when no
        // answer follows.
        last_request = buffer;
        if (silent)
            return;
        // The length comes from the body itself, so the client can tell where the reply ends, also
        // when the body is empty or not JSON.
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the bytes written above have been sent.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
};

// Waits for the request threads on a helper thread, so that the test's own
// server goes on answering meanwhile; then the answer is handled.
void wait_for_check(int ms)
{
    // Atomic because the helper thread sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        wait_for_async_requests();
        done = true;
    });
    wait_until([&] { return done.load(); }, ms);
    // Has to happen before done goes out of scope, since the helper writes to it, and a
    // std::thread destroyed unjoined ends the program. If the time ran out, this still blocks
    // until the requests have ended, so ms does not limit the whole wait.
    waiter.join();
    QCoreApplication::processEvents();
}

// An offer that passes each check on update data: a version, an https address and a digest of 32
// hex digits, in mixed case on purpose. The rows with bad data differ from it in one of these
// points.
const QByteArray kOffer = R"({"latest_version": "3.1.0", "description": "新版本",
    "update_zip_path": "https://example.invalid/u.zip", "md5": "0123456789abcdef0123456789ABCDEF"})";

// The data is inserted as raw JSON text, without quotes, so it must be valid JSON itself; the
// status is quoted here. reply("new") gives code 0, status "new" and the offer as data.
QByteArray reply(const char* status, const QByteArray& data = kOffer)
{
    return QByteArray(R"({"code": 0, "status": ")") + status + R"(", "data": )" + data + "}";
}

class VersionCheckTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // The address is a static setting that outlives this test, so it is saved here and put
        // back in TearDown.
        saved_url_ = Settings::check_version_url;
        Settings::check_version_url = service.url();
        // Short enough for the silent rows to finish quickly, and well below the 5000 ms that the
        // tests wait.
        version_check::set_timeout(std::chrono::milliseconds(800));
    }
    void TearDown() override
    {
        Settings::check_version_url = saved_url_;
        // A fixed value is put back here, not one saved in SetUp, so it has to be kept in step
        // with the normal time limit.
        version_check::set_timeout(std::chrono::seconds(10));
        ControllerTest::TearDown();
    }
    UpdateService service;
    QString saved_url_;
};

// The reply of the service comes first, then who asked, then what must be on screen. The last
// field has a default, so rows that open no window leave it out.
struct VersionCase {
    const char* name;
    int status;
    QByteArray body;
    bool silent;
    bool users_own;
    // "*" accepts a bar with any text that is not empty, for failures whose wording is not fixed
    // here.
    QString failure;    // content of "检查更新失败" ("" none)
    bool success_bar;   // "软件更新" at the bottom right
    bool broken;
    const char* opens = "";  // "latest": the up-to-date box; "offer": the update offer
};

TEST_F(VersionCheckTest, EveryAnswerOfTheServiceAtStartUpAndFromTheUser)
{
    // The same answer is treated differently by who asked. "new" gives a bar at start-up and the
    // offer window for the user; a failure gives a bar for the user and nothing at start-up.
    // "broken" at start-up gives two bars, the update and the error. With code 1 the status is
    // ignored: the message is shown and the version does not count as broken.
    const VersionCase cases[] = {
        {"latest, from the user", 200, R"({"code": 0, "status": "latest"})", false, true, {}, false, false, "latest"},
        {"latest, at start-up", 200, R"({"code": 0, "status": "latest"})", false, false, {}, false, false},
        {"newer, at start-up", 200, reply("new"), false, false, {}, true, false},
        {"newer, from the user", 200, reply("new"), false, true, {}, false, false, "offer"},
        {"newer with a package address that is not https", 200,
         reply("new", R"({"latest_version": "3.1", "update_zip_path": "http://x/u.zip", "md5": "0123456789abcdef0123456789abcdef"})"),
         false, true, QStringLiteral("更新包的下载地址不是安全地址"), false, false},
        {"newer with a malformed digest", 200,
         reply("new", R"({"latest_version": "3.1", "update_zip_path": "https://x/u.zip", "md5": "xyz"})"), false, true,
         QStringLiteral("更新包的校验值无效"), false, false},
        {"broken, at start-up", 200, reply("broken"), false, false, {}, true, true},
        {"server error 500, from the user", 500, "{}", false, true, QStringLiteral("500"), false, false},
        {"server error 500, at start-up", 500, "{}", false, false, {}, false, false},
        {"not JSON, from the user", 200, "<html>oops", false, true, QStringLiteral("*"), false, false},
        {"code 1 with broken, from the user", 200, R"({"code": 1, "status": "broken", "msg": "维护中"})", false, true,
         QStringLiteral("维护中"), false, false},
        {"no answer in time, from the user", 200, {}, true, true, QStringLiteral("*"), false, false},
        {"no answer in time, at start-up", 200, {}, true, false, {}, false, false},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A broken version leaves controls disabled and other rows leave update windows open, so
        // no row may inherit the window of the one before.
        window = std::make_unique<MainWindow>();
        window->show();
        service.status = c.status;
        service.body = c.body;
        service.silent = c.silent;
        // Otherwise the wait below would end at once on the request of the previous row.
        service.last_request.clear();
        // The two flags go together here: both true for the user's own check, both false at
        // start-up.
        AppFunctions::check_version(*window, c.users_own, c.users_own);
        // Ensures that the request has reached the service before the end of its thread is
        // awaited.
        ASSERT_TRUE(wait_until([&] { return !service.last_request.isEmpty(); }, 5000));
        // The request's thread ends with the answer (or its time limit); the
        // answer is then handled through the event loop.
        wait_for_check(5000);
        const auto failures = bars(*window, QStringLiteral("检查更新失败"));
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(failures.isEmpty());
        } else {
            ASSERT_EQ(failures.size(), 1);
            if (c.failure != QStringLiteral("*"))
                EXPECT_TRUE(failures[0]->content().contains(c.failure)) << failures[0]->content().toStdString();
            EXPECT_FALSE(failures[0]->content().isEmpty());
        }
        const auto updates = bars(*window, QStringLiteral("软件更新"));
        int success = 0, errors = 0;
        // Both the new version and the broken one use this title, so the bars are told apart by
        // their icon.
        for (InfoBar* b : updates) {
            if (b->icon() == InfoBarIcon::SUCCESS) {
                ++success;
                EXPECT_EQ(b->position(), InfoBarPosition::BOTTOM_RIGHT);
                EXPECT_EQ(b->duration(), -1);
            } else {
                ++errors;
                EXPECT_EQ(b->content(), QStringLiteral("检测到该版本无法使用，请到官网下载最新版本"));
                EXPECT_EQ(b->position(), InfoBarPosition::TOP);
            }
        }
        EXPECT_EQ(success, c.success_bar ? 1 : 0);
        EXPECT_EQ(errors, c.broken ? 1 : 0);
        EXPECT_EQ(window->version_broken, c.broken);
        // Wrapped in QByteArray so that the text is compared; comparing the plain pointers would
        // compare addresses.
        EXPECT_EQ(bool(window->update_window), QByteArray(c.opens) == "latest");
        EXPECT_EQ(bool(window->update_download_window), QByteArray(c.opens) == "offer");
        if (window->update_window)
            EXPECT_EQ(window->update_window->windowModality(), Qt::ApplicationModal);
        if (window->update_download_window) {
            EXPECT_EQ(window->update_download_window->windowModality(), Qt::ApplicationModal);
            // The window gets just the data part of the reply, without code and status.
            EXPECT_EQ(window->update_download_window->update_data, Json::parse(kOffer.constData()));
        }
        // A broken version leaves only the way out.
        EXPECT_EQ(ui().search_file->isEnabled(), !c.broken);
        EXPECT_TRUE(ui().closeAppBtn->isEnabled());
    }
    // What the service was asked.
    const QByteArray request = service.last_request;
    EXPECT_TRUE(request.startsWith("POST /update HTTP/1.1\r\n"));
    EXPECT_TRUE(request.contains("platform: image_search\r\n"));
    // The body is compact JSON and nothing follows it.
    EXPECT_TRUE(request.endsWith(R"({"version":"3.0.0"})"));
}

// A check without network, or against a server that is not there: the bar
// says in one sentence what went wrong; the request's own text is in the log.
TEST_F(VersionCheckTest, AFailedCheckSaysWhyInWordsAndLogsTheDetail)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    // The port is read while the server still listens, because serverPort() gives 0 once it is
    // closed. After closing, nothing accepts connections there, so a connection is refused.
    const QString refused = QStringLiteral("http://127.0.0.1:%1/update").arg(closed.serverPort());
    closed.close();
    struct Case {
        const char* name;
        Json record;     // what the request gave back ({} : ask the closed port for real)
        QString shown;   // the bar's whole content
        const char* detail;  // in the log, not on screen
    };
    // Four rows share code 10024 and expect four different sentences, so there the message text
    // decides. For 10023 and 10025 the code itself must be in the log. In the server error row the
    // bar's 503 comes from the message, as the code is 10022.
    const Case cases[] = {
        {"no network: the host is not found",
         Json{{"code", 10024}, {"msg", "Host not found: update.oriventa.invalid"}},
         QStringLiteral("找不到更新服务器，请检查网络连接后再试"), "Host not found"},
        {"network down", Json{{"code", 10024}, {"msg", "Network unreachable: 10.0.0.1:443 (Network unreachable)"}},
         QStringLiteral("网络不可用，请检查网络连接后再试"), "Network unreachable"},
        {"no reply", Json{{"code", 10024}, {"msg", "Read timed out after 800 ms: https://u.example/update"}},
         QStringLiteral("更新服务器没有及时回复，请稍后再试"), "Read timed out"},
        {"a reply that is not JSON", Json{{"code", 10024}, {"msg", "[json.exception.parse_error.101] parse error"}},
         QStringLiteral("无法从更新服务器取得有效的回复，请稍后再试"), "parse_error"},
        {"no connection in time", Json{{"code", 10023}, {"msg", "网络连接超时"}},
         QStringLiteral("连接更新服务器超时，请检查网络连接后再试"), "10023"},
        {"certificate", Json{{"code", 10025}, {"msg", "安全连接失败"}},
         QStringLiteral("无法与更新服务器建立安全连接，请检查网络和系统时间"), "10025"},
        {"server error", Json{{"code", 10022}, {"msg", "503 Server Error: Unavailable for url: https://u.example/update"}},
         QStringLiteral("更新服务器暂时无法使用（HTTP 503），请稍后再试"), "Unavailable"},
        {"refused, for real", Json(), QStringLiteral("更新服务器拒绝连接，请稍后再试"), "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<MainWindow>();
        window->show();
        // A default Json is null, which marks the row that goes through the real request instead
        // of a prepared record.
        if (c.record.is_null()) {
            Settings::check_version_url = refused;
            AppFunctions::check_version(*window, true, true);
            wait_for_check(5000);
            Settings::check_version_url = service.url();
        } else {
            // Called directly on this thread, so the bar is there on return and no wait is needed.
            AppFunctions::handle_version_reply(*window, c.record, true, true);
        }
        const auto failures = bars(*window, QStringLiteral("检查更新失败"));
        ASSERT_EQ(failures.size(), 1);
        EXPECT_EQ(failures[0]->content(), c.shown);
        // The log is not cleared between rows, so it is the last matching line that belongs to
        // this one.
        const QStringList logged = work.log_lines().filter(QStringLiteral("check_version: no usable answer"));
        ASSERT_FALSE(logged.isEmpty());
        EXPECT_TRUE(logged.last().contains(QLatin1String(c.detail))) << logged.last().toStdString();
    }
}

TEST_F(VersionCheckTest, UpdateDataIsCheckedBeforeAnyWindowGetsIt)
{
    using version_check::update_data_problem;
    // An empty string means that nothing is wrong with the data; any other text names the problem.
    EXPECT_EQ(update_data_problem(Json::parse(kOffer.toStdString())), QString());
    EXPECT_FALSE(update_data_problem(Json()).isEmpty());
    // From here on, each line breaks one point and keeps the others valid: first the version,
    // which is present but empty.
    EXPECT_FALSE(update_data_problem(Json::parse(R"({"latest_version": "", "update_zip_path": "https://a/b", "md5": "0123456789abcdef0123456789abcdef"})")).isEmpty());
    // An address with a scheme other than https is refused, even if it is well formed.
    EXPECT_FALSE(update_data_problem(Json::parse(R"({"latest_version": "1", "update_zip_path": "file:///etc/passwd", "md5": "0123456789abcdef0123456789abcdef"})")).isEmpty());
    // The digest has 31 hex digits, one short of the 32 required, so the length is checked as well
    // as the characters.
    EXPECT_FALSE(update_data_problem(Json::parse(R"({"latest_version": "1", "update_zip_path": "https://a/b", "md5": "0123456789abcdef0123456789abcde"})")).isEmpty());
}

} // namespace
