#pragma once

// The client of the program's web service (the version check). Every call
// sends one request with fixed headers straight to the server (no proxy) and
// hands back the decoded JSON reply, or an error record {"code", "msg"}: a
// caller tells success from failure by "code" alone.
//
// Error codes: 10021 proxy failure, 10022 HTTP error status (401: "身份认证失效"),
// 10023 connection not set up in time, 10024 anything else (silence after
// connecting, a body that is not JSON, a refused connection, a bad URL),
// 10025 TLS handshake or certificate failure.

#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>

using Json = nlohmann::ordered_json;

class Request {
public:
    using Callback = std::function<void(const Json&)>;

    // Bounds the connection set-up and each wait for reply data separately.
    static constexpr std::chrono::milliseconds default_timeout{std::chrono::seconds(10)};

    explicit Request(QString platform, QString Host = {},
                     std::chrono::milliseconds timeout = default_timeout);

    // GET with `params` (null or an object) added to the query; no body.
    Json request_get(const QString& url, const Json& params = nullptr) const;
    // POST with `data` as the JSON body.
    Json request_post(const QString& url, const Json& data) const;
    Json _request(const QString& method, const QString& url, const Json& data = nullptr,
                  const Json& params = nullptr) const;
    // The same, ending as soon as `stop` is set.
    Json _request(const QString& method, const QString& url, const Json& data, const Json& params,
                  const std::atomic<bool>* stop) const;

    // Run the call on a new thread and return at once; `callback`, when set,
    // gets the result on that thread (not the GUI thread). The process waits
    // for these threads before it ends.
    void async_request_get(const QString& url, const Json& params = nullptr, Callback callback = {}) const;
    void async_request_post(const QString& url, const Json& data, Callback callback = {}) const;
    void _async_request(const QString& method, const QString& url, const Json& data, const Json& params,
                        const Callback& callback) const;

    // The "Host" header when none is given: the update service's host.
    static QString default_host();

    const QString platform;
    const QString Host;

private:
    std::chrono::milliseconds timeout_;
};

// Waits for every thread started by the asynchronous calls. Runs by itself
// when the application object goes away.
void wait_for_async_requests();
// The program's end: every asynchronous call still waiting on its server
// stops at once (its callback gets code 10024), and their threads are
// waited for. Calls made afterwards run as before.
void end_async_requests();
