/*
 * Runs Request against real sockets on this machine and checks both what it sends and what it
 * makes of the answers. The /echo route returns the received request as JSON, so the sending side
 * is checked from the reply itself. Failures come back as a record with a code and a msg: 10022
 * for an HTTP error status, 10023 for a connection not set up in time, 10024 for a refused, broken
 * or unreadable exchange and 10025 for a failed TLS set-up. The last tests cover asynchronous
 * calls, whose callbacks run on another thread while this one keeps the server's event loop
 * turning.
 */
#include "modules/libs/core/request.h"
#include "modules/libs/core/http_exchange.h"

#include "local_http_server.h"
#include "temp_workdir.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Uses EXPECT because ASSERT does not compile in a function that returns a value. The default of
// -1 makes a reply without a code fail as well.
Json echo_of(const Json& reply)
{
    EXPECT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
    return reply;
}

// The server stores header names in lower case, so `name` must be lower case too. The placeholder
// makes an unsent header readable in the failure text.
std::string header(const Json& echo, const char* name)
{
    return echo["headers"].value(name, std::string("<absent>"));
}

class RequestTest : public WorkDirTest {
protected:
    // Googletest builds a new fixture for each test, so count() starts at 0 every time.
    LocalHttpServer server;
};

TEST_F(RequestTest, PostSendsFixedHeadersAndJsonBody)
{
    // The second argument sets the Host header, while the connection still goes to the address in
    // the URL.
    const Request request(QStringLiteral("image_search"), QStringLiteral("svc.example"));
    const Json data = {{"version", "3.0.0"}, {"名称", "图片"}};
    const Json echo = echo_of(request.request_post(server.url(QStringLiteral("/echo")), data));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(header(echo, "platform"), "image_search");
    EXPECT_EQ(header(echo, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(echo, "host"), "svc.example"); // not the URL's 127.0.0.1
    // Compared as parsed JSON, so key order and spacing do not matter. The Chinese key and value
    // also have to survive the trip as UTF-8.
    EXPECT_EQ(Json::parse(echo["body"].get<std::string>()), data);
}

TEST_F(RequestTest, GetCarriesQueryAndHeadersButNoBody)
{
    const Request request(QStringLiteral("image_search"));
    const Json echo = echo_of(request.request_get(server.url(QStringLiteral("/echo")),
                                                  {{"a", "1"}, {"b", "x y"}, {"n", 7}}));
    EXPECT_EQ(echo["method"], "GET");
    // A blank travels as %20, not as "+", and the number 7 is written without quotes.
    EXPECT_EQ(echo["target"], "/echo?a=1&b=x%20y&n=7");
    EXPECT_EQ(echo["body"], "");
    EXPECT_EQ(header(echo, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(echo, "host"), Request::default_host().toStdString());
}

// Characters with a meaning in a query reach the server as the caller wrote
// them: "+" is not a blank, "%41" is not "A", "&" and "=" do not split items.
TEST_F(RequestTest, QueryValuesArriveVerbatim)
{
    const Request request(QStringLiteral("image_search"));
    // The URL already has a query, so the items are joined on with "&". A null value is left out,
    // an array repeats its key for each element, and the "%" of "100%41" becomes "%25".
    const Json echo = echo_of(request.request_get(server.url(QStringLiteral("/echo?z=1")),
                                                  {{"plus", "x+y"}, {"pct", "100%41"}, {"amp", "a&b=c#d"},
                                                   {"汉", "图 x"}, {"skip", nullptr}, {"many", {1, 2}}}));
    EXPECT_EQ(echo["target"],
              "/echo?z=1&plus=x%2By&pct=100%2541&amp=a%26b%3Dc%23d&%E6%B1%89=%E5%9B%BE%20x&many=1&many=2");
}

TEST_F(RequestTest, ReplyBodiesInEveryFraming)
{
    const Request request(QStringLiteral("image_search"));
    for (const char* path : {"/chunked", "/until-close"}) {
        SCOPED_TRACE(path);
        const Json reply = request.request_post(server.url(QString::fromLatin1(path)), {{"v", 1}});
        // Equality shows that the framing is gone: the two chunks are joined into one JSON text,
        // with no sizes or extension left in it.
        EXPECT_EQ(reply, (Json{{"code", 0}, {"data", "分块"}}));
    }
}

// A proxy in the environment or the system settings must not reroute the
// call: the service is reached directly. Qt itself never proxies a literal
// loopback address, so the call goes to this machine's own name, provided it
// resolves to a loopback address.
TEST_F(RequestTest, ProxySettingsAreIgnored)
{
    const QString own_name = QHostInfo::localHostName();
    const QList<QHostAddress> addresses = QHostInfo::fromName(own_name).addresses();
    // An IPv4 address is needed, since the server below binds to exactly the address found here.
    const auto loopback = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress& a) {
        return a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol;
    });
    if (own_name.isEmpty() || loopback == addresses.end()) {
        GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
    }
    LocalHttpServer named_server(*loopback);

    QTcpServer dead_proxy; // closed at once: a proxied call finds nobody there
    dead_proxy.listen(QHostAddress::LocalHost, 0);
    const QByteArray proxy_url = "http://127.0.0.1:" + QByteArray::number(dead_proxy.serverPort());
    dead_proxy.close();
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"};
    for (const char* name : names) {
        qputenv(name, proxy_url);
    }
    // An exemption list in the environment could spare this host from the proxy, and the test
    // would pass without proving anything.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    const Json reply = Request(QStringLiteral("image_search")).request_get(named_server.url(QStringLiteral("/echo"), own_name));

    // These settings belong to the whole process. They are undone before the reply is checked, so
    // a failing check cannot leave them to later tests.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    for (const char* name : names) {
        qunsetenv(name);
    }
    echo_of(reply);
    EXPECT_EQ(named_server.count(), 1);
}

struct StatusRow {
    const char* path;
    int code;
    const char* msg; // nullptr: any non-empty text
};

TEST_F(RequestTest, FailuresBecomeErrorRecords)
{
    // The /status replies carry valid JSON with a code of their own, yet the HTTP status decides
    // and gives 10022. /text has status 200, and there the body is what fails.
    const StatusRow rows[] = {
        {"/status/401", 10022, "身份认证失效"},
        {"/status/404", 10022, nullptr},
        {"/status/500", 10022, nullptr},
        {"/text", 10024, nullptr},
    };
    const Request request(QStringLiteral("image_search"));
    for (const StatusRow& row : rows) {
        SCOPED_TRACE(row.path);
        const Json reply = request.request_post(server.url(QString::fromLatin1(row.path)), {{"v", 1}});
        ASSERT_TRUE(reply.is_object());
        // Exactly two entries, code and msg: no other field may appear in the record.
        ASSERT_EQ(reply.size(), 2u) << reply.dump();
        EXPECT_EQ(reply["code"], row.code);
        if (row.msg) {
            EXPECT_EQ(reply["msg"], row.msg);
        } else {
            EXPECT_FALSE(reply["msg"].get<std::string>().empty());
        }
    }
    const Json status_500 = request.request_get(server.url(QStringLiteral("/status/500")));
    // The text names the HTTP status, which the shared code 10022 does not tell.
    EXPECT_NE(status_500["msg"].get<std::string>().find("500"), std::string::npos) << status_500.dump();
}

// A chunk size from the peer near the largest 64-bit number must neither
// overflow the framing arithmetic nor be taken as a complete reply.
TEST_F(RequestTest, AbsurdChunkSizeIsABrokenReply)
{
    // The text after the size line is {"code": 0}, so taking the chunk as complete would show up
    // as code 0. The 2 s limit bounds the wait if the close goes unnoticed.
    const Json reply = Request(QStringLiteral("p"), {}, 2s).request_get(server.url(QStringLiteral("/chunked-huge")));
    EXPECT_EQ(reply["code"], 10024) << reply.dump();
}

TEST_F(RequestTest, NonJsonBodyIsReportedOnTheConsoleToo)
{
    testing::internal::CaptureStdout();
    const Json reply = Request(QStringLiteral("p")).request_get(server.url(QStringLiteral("/text")));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply["code"], 10024);
    // The console output has to contain the very text that the caller receives in msg.
    EXPECT_NE(out.find(reply["msg"].get<std::string>()), std::string::npos) << out;
}

TEST_F(RequestTest, UnreachableOrBrokenAddresses)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QString refused = QStringLiteral("http://127.0.0.1:") + QString::number(closed.serverPort())
                            + QStringLiteral("/echo");
    // Listening first yields a port number that was free a moment ago. After the close nobody
    // listens there, so the connection is refused.
    closed.close();
    const Request request(QStringLiteral("p"));
    const Json reply_refused = request.request_get(refused);
    const Json reply_bad_url = request.request_get(QStringLiteral("not a url"));
    EXPECT_EQ(reply_refused["code"], 10024) << reply_refused.dump();
    EXPECT_EQ(reply_bad_url["code"], 10024) << reply_bad_url.dump();
}

TEST_F(RequestTest, SilentServerAfterConnectingIsAReadFailure)
{
    const Request request(QStringLiteral("p"), {}, 300ms);
    const auto start = std::chrono::steady_clock::now();
    const Json reply = request.request_get(server.url(QStringLiteral("/silent")));
    EXPECT_EQ(reply["code"], 10024) << reply.dump();
    // The limit is 300 ms. The bound of 5 s leaves room for a slow machine and still catches a
    // call that ignores its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RequestTest, TlsHandshakeFailure)
{
    // The local server speaks plain HTTP, so the TLS hello gets nonsense back.
    const QString url = QStringLiteral("https://127.0.0.1:") + QString::number(server.port())
                        + QStringLiteral("/echo");
    // The first byte of the hello makes serve() answer with a plain 400 and close, which is no
    // valid TLS record for the client.
    const Json reply = Request(QStringLiteral("p"), {}, 2s).request_get(url);
    EXPECT_EQ(reply, (Json{{"code", 10025}, {"msg", "安全连接失败"}}));
}

// A listening socket whose accept queue is full drops new connection attempts,
// so the client's connection set-up never finishes.
class FullListener {
public:
    // Binds to a free port, then adds clients until one gets stuck. If a step fails or all eight
    // attempts connect, full_ stays false and the test using it skips itself.
    FullListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The address has port 0, so getsockname() is needed to learn the port that the system
        // chose.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 8; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(client, F_SETFL, O_NONBLOCK);
            // Kept open until the destructor, so the stuck attempt and those before it stay in
            // place while the test runs.
            fillers_.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd p{client, POLLOUT, 0};
            // poll() returns 0 when the time runs out. A finished connection is writable and
            // returns 1, so 300 ms without an event means this attempt is being held back.
            if (::poll(&p, 1, 300) == 0) {
                full_ = true; // this attempt is stuck: the queue is full
                return;
            }
        }
    }
    ~FullListener()
    {
        for (int fd : fillers_) {
            ::close(fd);
        }
        ::close(fd_);
    }
    bool full() const { return full_; }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

TEST_F(RequestTest, ConnectionNotSetUpInTime)
{
    FullListener listener;
    if (!listener.full()) {
        GTEST_SKIP() << "this kernel does not hold back connections on a full accept queue";
    }
    const QString url = QStringLiteral("http://127.0.0.1:") + QString::number(listener.port())
                        + QStringLiteral("/echo");
    // Same 300 ms as for the silent server, but here no connection came about, hence 10023 rather
    // than 10024.
    const Json reply = Request(QStringLiteral("p"), {}, 300ms).request_post(url, {{"v", 1}});
    EXPECT_EQ(reply, (Json{{"code", 10023}, {"msg", "网络连接超时"}}));
}

TEST_F(RequestTest, AsyncPostCallsBackOnceOnItsOwnThread)
{
    // The callback runs on another thread, so what the waiting loop polls must be atomic.
    std::atomic<int> calls{0};
    std::atomic<QThread*> callback_thread{nullptr};
    Json result;
    const Request request(QStringLiteral("image_search"));
    request.async_request_post(server.url(QStringLiteral("/echo")), {{"version", "3.0.0"}},
                               [&](const Json& reply) {
                                   result = reply;
                                   callback_thread = QThread::currentThread();
                                   // Incremented last: once this thread sees calls == 1, the plain
                                   // `result` has been written and can be read without a lock.
                                   ++calls;
                               });
    // No callback is given, so the reply is dropped. The request still reaches the server, which
    // is why the wait below expects a count of 2.
    request.async_request_post(server.url(QStringLiteral("/echo")), {{"dropped", true}});
    // The server lives on this thread: keep its loop turning while waiting.
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls.load() == 1 && server.count() == 2; }, 10000));
    // The callback refers to locals of this test, so no call may outlive it. After the wait, a
    // second run of the callback would show in the next check.
    wait_for_async_requests();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(callback_thread.load(), QThread::currentThread());
    EXPECT_EQ(result.value("method", ""), "POST");
}

// The program's end does not wait on a server that keeps a call waiting:
// the call stops, its callback is told, and calls made afterwards run.
TEST_F(RequestTest, TheProgramsEndStopsACallStillWaitingForItsServer)
{
    std::atomic<int> calls{0};
    Json result;
    const Request request(QStringLiteral("p"));
    request.async_request_post(server.url(QStringLiteral("/silent")), {{"version", "3.0.0"}},
                               [&](const Json& reply) {
                                   result = reply;
                                   ++calls;
                               });
    // The server has read the request: the call waits for an answer now.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.count() == 1; }, 10000));
    const auto start = std::chrono::steady_clock::now();
    // Called while /silent holds the request open, so returning quickly means that the call was
    // broken off.
    end_async_requests();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the end waited for the server";
    // The event loop is not turned in between, so the callback has to be finished by the time
    // end_async_requests() returns.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(result.value("code", 0), 10024) << result.dump();
    EXPECT_EQ(result.value("msg", std::string()), std::string(http_failure_text::kStopped)) << result.dump();

    // A fresh call has to succeed, which shows that the stop applied to the calls then running and
    // is not a lasting state.
    std::atomic<int> later{0};
    request.async_request_post(server.url(QStringLiteral("/echo")), {{"v", 1}}, [&](const Json& reply) {
        if (reply.value("code", -1) == 0)
            ++later;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return later.load() == 1; }, 10000)) << "a call after the end was stopped";
    wait_for_async_requests();
}

} // namespace
