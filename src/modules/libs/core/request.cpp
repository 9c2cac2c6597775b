/*
 * Sends JSON requests over HTTP and returns either the parsed reply or a record with code and msg,
 * so a failed exchange reaches the caller as data and not as an exception. The blocking and
 * asynchronous calls meet in the longer _request, which builds the URL, headers and body, calls
 * http_exchange and maps its outcome. Asynchronous calls run it on a thread kept by AsyncThreads
 * and hand the result to a callback there. end_async_requests raises the shared stop flag before
 * it joins those threads.
 */
#include "modules/libs/core/request.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"

#include "modules/libs/core/http_exchange.h"

#include <QCoreApplication>
#include <QUrl>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifndef ORIVENTA_UPDATE_HOST
// Used when the build defines no host of its own; it becomes the Host header of a Request made
// with an empty Host.
#define ORIVENTA_UPDATE_HOST "update.oriventa.invalid"
#endif

namespace {

Json error_record(int code, const QString& msg)
{
    Json record = Json::object();
    record["code"] = code;
    record["msg"] = msg.toStdString();
    return record;
}

// Logged to the console first, as the caller may have no other trace of it.
Json other_failure(const QString& text)
{
    oriventa::console_line(text);
    return error_record(10024, text);
}

QString render(const Json& value)
{
    // Invalid UTF-8 is replaced instead of throwing, as _request logs its arguments through here
    // before its try block begins.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString query_text(const Json& value)
{
    // Text goes in bare, without the JSON quotes render would add; other values go in as JSON
    // text, so a boolean reads true or false.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : render(value);
}

// Names and values are encoded here in full: QUrlQuery would leave "+" as is
// (read back as a blank by the server) and take "%41" in a value for an
// already-encoded "A".
void add_query(QUrl& url, const Json& params)
{
    // POST calls pass null here, which leaves the URL's own query as it came.
    if (!params.is_object()) {
        return;
    }
    // A "+" becomes %2B and "%41" becomes %2541, so the server reads back the same characters.
    const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    QStringList items;
    if (url.hasQuery()) {
        // Parameters already in the URL come first, in encoded form to match the items joined to
        // them.
        items.append(url.query(QUrl::FullyEncoded));
    }
    for (const auto& [name, value] : params.items()) {
        const QString key = encoded(QString::fromStdString(name)) + QLatin1Char('=');
        if (value.is_null()) {
            continue;
        }
        if (value.is_array()) {
            // A list repeats the name: id with [1, "a b"] gives id=1&id=a%20b. An empty list adds
            // nothing, and a null inside a list is sent as the text null.
            for (const Json& item : value) {
                items.append(key + encoded(query_text(item)));
            }
        } else {
            items.append(key + encoded(query_text(value)));
        }
    }
    url.setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
}

// Expects a status from 400 to 599, as _request ensures: 404 gives "404 Client Error: Not Found
// for url: ..." when the server sends that reason.
QString status_error_text(int status, const QString& reason, const QUrl& url)
{
    const QString side = status < 500 ? QStringLiteral("Client") : QStringLiteral("Server");
    return QString::number(status) + QLatin1Char(' ') + side + QStringLiteral(" Error: ") + reason
           + QStringLiteral(" for url: ") + url.toString();
}

// Threads of the asynchronous calls: never detached, so the process can wait
// for them instead of tearing Qt down under a running request.
class AsyncThreads {
public:
    static AsyncThreads& instance()
    {
        static AsyncThreads threads;
        return threads;
    }

    void start(std::function<void()> body)
    {
        // The hook is considered on the first start only. It joins the threads while the
        // QCoreApplication is being destroyed, earlier than the destructor of this static object
        // would.
        std::call_once(hook_once_, [] {
            if (QCoreApplication::instance() != nullptr) {
                qAddPostRoutine([] { AsyncThreads::instance().join_all(); });
            }
        });
        std::lock_guard lock(mutex_);
        // Finished threads are collected at each start, so the list does not grow with the number
        // of calls made.
        reap_finished();
        // Shared by the entry and the thread, so the flag stays valid whichever of them goes
        // first.
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([body = std::move(body), done] {
                                body();
                                done->store(true);
                            }),
                            done});
    }

    void join_all()
    {
        std::vector<Entry> running;
        {
            std::lock_guard lock(mutex_);
            // The list is taken out under the lock but joined without it; otherwise a callback
            // that starts another request would wait for the mutex while this waits for the
            // callback.
            running.swap(threads_);
        }
        for (Entry& entry : running) {
            if (entry.thread.joinable()) {
                entry.thread.join();
            }
        }
    }

    ~AsyncThreads() { join_all(); }

    // Set while the program ends: the calls in flight give up their wait.
    std::atomic<bool> stopping{false};

private:
    // done turns true once the body has returned, which tells reap_finished that a join will not
    // hold it up.
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reap_finished()
    {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                // A std::thread must be joined before it is destroyed, or the process terminates;
                // the mutex is held here, hence the check of done first.
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::once_flag hook_once_;
    std::vector<Entry> threads_;
};

} // namespace

Request::Request(QString platform, QString Host, std::chrono::milliseconds timeout)
    : platform(std::move(platform)), Host(std::move(Host)), timeout_(timeout)
{
}

QString Request::default_host()
{
    return QStringLiteral(ORIVENTA_UPDATE_HOST);
}

Json Request::request_get(const QString& url, const Json& params) const
{
    return _request(QStringLiteral("GET"), url, nullptr, params);
}

Json Request::request_post(const QString& url, const Json& data) const
{
    return _request(QStringLiteral("POST"), url, data, nullptr);
}

Json Request::_request(const QString& method, const QString& url, const Json& data, const Json& params) const
{
    return _request(method, url, data, params, nullptr);
}

// stop may be null, as for the blocking calls; the asynchronous ones pass the flag that
// end_async_requests raises. It must outlive the exchange.
Json Request::_request(const QString& method, const QString& url, const Json& data, const Json& params,
                       const std::atomic<bool>* stop) const
{
    oriventa::console_line(url + QLatin1Char(' ') + render(data) + QLatin1Char(' ') + render(params));
    try {
        QUrl target(url, QUrl::StrictMode);
        // Rejects a URL without a host or with a scheme other than http and https before anything
        // is sent.
        if (!target.isValid() || target.host().isEmpty()
            || (target.scheme() != QStringLiteral("http") && target.scheme() != QStringLiteral("https"))) {
            return other_failure(QStringLiteral("Invalid URL '") + url + QStringLiteral("'"));
        }
        add_query(target, params);

        // Exactly these three, in this order; "Host" may name another host
        // than the URL (the service behind a shared address).
        const QList<QPair<QByteArray, QByteArray>> headers = {
            {"platform", platform.toUtf8()},
            {"Content-Type", "application/json; charset=utf-8"},
            {"Host", (Host.isEmpty() ? default_host() : Host).toUtf8()},
        };
        // The body is ASCII JSON, non-ASCII characters escaped, as the service expects.
        const QByteArray body = data.is_null() ? QByteArray() : QByteArray::fromStdString(data.dump(-1, ' ', true));

        // target already carries the query here. Failures of the exchange come back in its failure
        // field and are mapped to codes below; an HTTP error status is handled after them.
        const HttpExchange exchange = http_exchange(method.toLatin1(), target, headers, body, timeout_, stop);
        switch (exchange.failure) {
        case HttpExchange::Failure::Proxy:
            return error_record(10021, QStringLiteral("网络错误"));
        case HttpExchange::Failure::ConnectTimeout:
            return error_record(10023, QStringLiteral("网络连接超时"));
        case HttpExchange::Failure::Tls:
            return error_record(10025, QStringLiteral("安全连接失败"));
        case HttpExchange::Failure::Other:
            return other_failure(exchange.error_text);
        case HttpExchange::Failure::None:
            break;
        }
        if (exchange.status >= 400 && exchange.status <= 599) {
            // 401 shares code 10022 with the other error statuses and differs in its message
            // alone.
            if (exchange.status == 401) {
                return error_record(10022, QStringLiteral("身份认证失效"));
            }
            return error_record(10022, status_error_text(exchange.status, QString::fromLatin1(exchange.reason), target));
        }
        // Other statuses are taken as success. A body that is no JSON, an empty one included,
        // throws here and becomes a 10024 record.
        return Json::parse(exchange.body.constBegin(), exchange.body.constEnd());
    } catch (const std::exception& e) {
        return other_failure(QString::fromUtf8(e.what()));
    }
}

void Request::async_request_get(const QString& url, const Json& params, Callback callback) const
{
    // The thread works on its own copies of the request and arguments, so the caller may destroy
    // its Request right after the call. The callback runs on that thread, not on the caller's.
    AsyncThreads::instance().start([self = *this, url, params, callback = std::move(callback)] {
        self._async_request(QStringLiteral("GET"), url, nullptr, params, callback);
    });
}

void Request::async_request_post(const QString& url, const Json& data, Callback callback) const
{
    AsyncThreads::instance().start([self = *this, url, data, callback = std::move(callback)] {
        self._async_request(QStringLiteral("POST"), url, data, nullptr, callback);
    });
}

void Request::_async_request(const QString& method, const QString& url, const Json& data, const Json& params,
                             const Callback& callback) const
{
    // Errors arrive as records too, so the callback is also called for a failed request.
    const Json result = _request(method, url, data, params, &AsyncThreads::instance().stopping);
    if (!callback) {
        return;
    }
    // Nothing may leave this thread by exception.
    try {
        callback(result);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("_async_request: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logger().error(QStringLiteral("_async_request: unknown error in the callback"));
    }
}

// Waits for the calls to run to their end without asking them to stop. Not to be called from a
// callback, whose thread would then join itself.
void wait_for_async_requests()
{
    AsyncThreads::instance().join_all();
}

void end_async_requests()
{
    AsyncThreads& threads = AsyncThreads::instance();
    // Set before the join, so that calls in flight can see it while this waits for them.
    threads.stopping = true;
    threads.join_all();
    // Cleared again so that requests started later are not stopped at once.
    threads.stopping = false;
}
