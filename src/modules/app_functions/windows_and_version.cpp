// Windows opened on demand and the update check.
#include "modules/app_functions/app_functions.h"
#include "platform/thread_post.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/version_check.h"

#include "app/main_window.h"
#include "modules/app_settings/app_settings.h"
#include "modules/forms/main_form.h"
#include "modules/libs/core/http_exchange.h"  // http_failure_text
#include "modules/libs/core/request.h"
#include "modules/window_utils/search_tools/window_face_detect.h"
#include "modules/window_utils/popups/window_about.h"
#include "modules/window_utils/settings_window/window_settings.h"
#include "modules/window_utils/update_windows/update_check_bar.h"
#include "modules/window_utils/update_windows/window_download.h"
#include "modules/window_utils/update_windows/window_update.h"

#include <QApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

using namespace controller;

namespace version_check {

namespace {
// Read by check_version each time it builds a request, so a new limit applies from the next check
// on and leaves a request already sent alone.
std::chrono::milliseconds g_timeout = Request::default_timeout;
}

std::chrono::milliseconds timeout()
{
    return g_timeout;
}

void set_timeout(std::chrono::milliseconds limit)
{
    g_timeout = limit;
}

// Returns an empty string when the data can be offered for download, otherwise the text for the
// first problem found. handle_version_reply opens the download window only on an empty result, so
// a field the download relies on should be checked here.
QString update_data_problem(const Json& data)
{
    if (!data.is_object())
        return QStringLiteral("更新信息缺失");
    // data is const, so operator[] may not be used on a missing key; contains() has to come first.
    const auto text = [&](const char* key) { return data.contains(key) && data[key].is_string(); };
    if (!text("latest_version") || data["latest_version"].get<std::string>().empty())
        return QStringLiteral("更新信息没有版本号");
    if (!text("update_zip_path"))
        return QStringLiteral("更新信息没有下载地址");
    // StrictMode makes QUrl reject malformed text instead of repairing it. An http address fails
    // on its scheme, and an https one without a host fails on the empty host.
    const QUrl url(QString::fromStdString(data["update_zip_path"].get<std::string>()), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
        return QStringLiteral("更新包的下载地址不是安全地址");
    // Compiled once and kept. Digits may be in either case; 31 digits fail.
    static const QRegularExpression md5(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (!text("md5") || !md5.match(QString::fromStdString(data["md5"].get<std::string>())).hasMatch())
        return QStringLiteral("更新包的校验值无效");
    // The description is optional: missing or null passes, while a number or an object is refused.
    if (data.contains("description") && !data["description"].is_string() && !data["description"].is_null())
        return QStringLiteral("更新说明无效");
    return {};
}

// Turns a failed reply into a sentence for the user in three steps: a reply without a numeric code
// gives its msg or a general text, the request's own error codes give fixed texts, and other codes
// give the service's msg or, if that is empty, the code itself.
QString failure_text(const Json& result)
{
    // value() throws on anything but an object, hence the test first; a missing code becomes null
    // and is caught by the number check below.
    const Json code = result.is_object() ? result.value("code", Json()) : Json();
    const QString msg = json_text(result, "msg");
    if (!code.is_number())
        return msg.isEmpty() ? QStringLiteral("更新服务的回复无效") : msg;
    const auto starts = [&msg](const char* text) { return msg.startsWith(QLatin1String(text)); };
    // The request's own error records (see Request): their texts are for the log.
    const long long number = code.is_number_integer() ? code.get<long long>() : -1;
    // A code with a fraction part has become -1 here, so it matches no case and is treated as the
    // service's own answer.
    switch (number) {
    case 10021:
        return QStringLiteral("无法连接更新服务器：网络代理出错，请检查网络设置");
    case 10022:
        // This message has no status number in front, so it must be caught before the line below
        // takes the first word as one.
        if (msg == QStringLiteral("身份认证失效"))
            return QStringLiteral("更新服务拒绝了请求：身份认证失效");
        // Keeps what stands before the first space: "503 Service Unavailable" shows as HTTP 503.
        return QStringLiteral("更新服务器暂时无法使用（HTTP %1），请稍后再试").arg(msg.section(QLatin1Char(' '), 0, 0));
    case 10023:
        return QStringLiteral("连接更新服务器超时，请检查网络连接后再试");
    case 10025:
        return QStringLiteral("无法与更新服务器建立安全连接，请检查网络和系统时间");
    case 10024:
        // Only the start of msg is compared, so details after the known phrase do not matter. A
        // text that matches none of the phrases gets the general sentence at the end of this case.
        if (starts(http_failure_text::kHostNotFound))
            return QStringLiteral("找不到更新服务器，请检查网络连接后再试");
        if (starts(http_failure_text::kRefused))
            return QStringLiteral("更新服务器拒绝连接，请稍后再试");
        if (starts(http_failure_text::kNoNetwork))
            return QStringLiteral("网络不可用，请检查网络连接后再试");
        if (starts(http_failure_text::kReadTimeout) || starts(http_failure_text::kClosedEarly))
            return QStringLiteral("更新服务器没有及时回复，请稍后再试");
        return QStringLiteral("无法从更新服务器取得有效的回复，请稍后再试");
    default:
        break;
    }
    // The service's own answer: its message is meant for the user.
    return msg.isEmpty() ? QStringLiteral("更新服务返回错误 %1").arg(json_value_text(code)) : msg;
}

} // namespace version_check

namespace {

void show_check_failed(MainWindow& window, const QString& reason)
{
    show_update_check_failed(&window, reason);
}

// Everything but the title bar's close button (and the widgets that hold it)
// stops taking input: the user can still end the program.
void disable_all_but_close(MainWindow& window)
{
    QWidget* root = window.centralWidget();
    QWidget* keep = window.ui ? window.ui->closeAppBtn : nullptr;
    // Without a central widget or a close button there is nothing to spare, so the whole window is
    // disabled.
    if (!root || !keep) {
        window.setEnabled(false);
        return;
    }
    // Climbs from the button to the central widget and disables the siblings at each level. The
    // ancestors themselves stay enabled, because Qt disables children along with their parent.
    // With the button in a bar inside root, the first pass disables the rest of the bar and the
    // second everything in root except the bar.
    for (QWidget* w = keep; w && w != root; w = w->parentWidget()) {
        QWidget* parent = w->parentWidget();
        if (!parent)
            break;
        for (QObject* child : parent->children()) {
            // children() also lists layouts and other plain objects, for which the cast gives
            // null. Child windows such as dialogs are left usable.
            auto* sibling = qobject_cast<QWidget*>(child);
            if (sibling && sibling != w && !sibling->isWindow())
                sibling->setEnabled(false);
        }
    }
}

} // namespace

void AppFunctions::open_setting_window(MainWindow& window)
{
    // The data-folder move of a replaced window runs on: its thread belongs
    // to the application.
    auto* settings = new SettingsWindow();
    settings->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(settings);
    window.settings_window = settings;
    // Set before show(), since Qt does not apply a new modality to a window that is already
    // visible.
    settings->setWindowModality(Qt::ApplicationModal);
    settings->show();
}

void AppFunctions::open_about(MainWindow& window)
{
    auto* about = new AboutWindow(Settings::instance().SOFT_VERSION());
    about->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(about);
    window.about_window = about;
    about->setWindowModality(Qt::ApplicationModal);
    about->show();
}

// Reached from handle_version_reply when the service answers "latest" and the check was to show
// its windows.
void AppFunctions::open_latest_update(MainWindow& window)
{
    auto* latest = new UpdateWindow(Settings::instance().SOFT_VERSION());
    latest->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(latest);
    window.update_window = latest;
    latest->setWindowModality(Qt::ApplicationModal);
    latest->show();
}

// Expects data that update_data_problem has passed, as handle_version_reply makes sure of.
void AppFunctions::open_update_download(MainWindow& window, const Json& update_data)
{
    // The package's thread belongs to the application: a replaced or closed
    // offer never stops it, and a new offer of the same package shows it.
    auto* offer = new UpdateDownloadWindow(update_data);
    offer->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(offer);
    window.update_download_window = offer;
    // The updater waits for this program to end: it ends now, through the
    // ordinary way out (the main window's teardown stops every worker).
    QObject::connect(offer, &UpdateDownloadWindow::updater_started, &window, [w = &window](qint64 pid) {
        // The raw pointer is usable here because the main window is also the connection's context
        // object: Qt drops the connection when it is destroyed.
        w->logger->info(QStringLiteral("the updater runs (process %1): the program ends").arg(pid));
        // The zero timer lets the offer finish emitting its signal before the event loop is told
        // to quit.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    offer->setWindowModality(Qt::ApplicationModal);
    offer->show();
}

void AppFunctions::open_face_window(MainWindow& window)
{
    // A window replaced here stays open while its sorting runs; its worker
    // belongs to the application, never to the window.
    auto* face = new FaceDetectWindow();
    face->setAttribute(Qt::WA_DeleteOnClose);
    window.own_window(face);
    window.face_detect_window = face;
    // No modality is set, unlike the other windows here, so the main window stays usable beside
    // it.
    face->show();
}

// Posts the running version to the update service and returns at once. The two flags travel with
// the request to handle_version_reply, which decides what the user sees.
void AppFunctions::check_version(MainWindow& window, bool show_update_windows, bool need_update)
{
    const QString url = Settings::check_version_url;
    const QUrl target(url);
    // port() is -1 when the address names none; an explicit port is kept, so host h with port 8443
    // gives "h:8443".
    const QString host = target.port() > 0 ? target.host() + QLatin1Char(':') + QString::number(target.port())
                                           : target.host();
    const Request request(Settings::instance().PLATFORM(), host, version_check::timeout());
    const Json body{{"version", Settings::instance().SOFT_VERSION().toStdString()}};
    // Becomes null when the main window is destroyed, which can happen before the answer arrives.
    QPointer<MainWindow> guard(&window);
    // The answer is handled on the GUI thread when it comes; the window
    // never waits for the service.
    request.async_request_post(url, body, [guard, show_update_windows, need_update](const Json& result) {
        oriventa::post_to(qApp, [guard, result, show_update_windows, need_update] {
            // Tested only here, on the thread that owns the window, so the window cannot vanish
            // between the test and its use.
            if (!guard)
                return;
            guarded(QStringLiteral("check_version: "),
                    [&] { handle_version_reply(*guard, result, show_update_windows, need_update); });
        });
    });
}

// Handles failure, "latest" and update in that order. show_update_windows decides whether failures
// and "latest" are shown; need_update decides between the download window and a mere notice. A
// non-empty status other than "latest" counts as an update being available.
void AppFunctions::handle_version_reply(MainWindow& window, const Json& result, bool show_update_windows,
                                        bool need_update)
{
    const Json code = result.is_object() ? result.value("code", Json()) : Json();
    // Compared as a double, so 0 and 0.0 both mean success; a text "0" does not.
    if (!code.is_number() || code.get<double>() != 0) {
        window.logger->warning(QStringLiteral("check_version: no usable answer: ") + QString::fromStdString(result.dump()));
        // The user's own check tells why; the one at start-up stays quiet.
        if (show_update_windows)
            show_check_failed(window, version_check::failure_text(result));
        return;
    }
    const QString status = json_text(result, "status");
    if (status.isEmpty()) {
        if (show_update_windows)
            show_check_failed(window, QStringLiteral("更新服务的回复无效"));
        return;
    }
    if (status == QStringLiteral("latest")) {
        if (show_update_windows)
            open_latest_update(window);
        return;
    }
    if (need_update) {
        // Missing data becomes null, which update_data_problem reports as missing.
        const Json data = result.value("data", Json());
        const QString problem = version_check::update_data_problem(data);
        if (problem.isEmpty())
            open_update_download(window, data);
        else {
            window.logger->error(QStringLiteral("check_version: ") + problem);
            // Shown whatever show_update_windows says, as an update exists but cannot be offered.
            show_check_failed(window, problem);
        }
    } else {
        success_bar(window, QObject::tr("软件更新"), QString(), InfoBarPosition::BOTTOM_RIGHT, -1);
    }
    // Comes after the offer, so a broken version still gets its download window or notice before
    // the main window is locked. It also runs when the update data was refused.
    if (status == QStringLiteral("broken")) {
        error_bar(window, QObject::tr("软件更新"), QObject::tr("检测到该版本无法使用，请到官网下载最新版本"),
                  InfoBarPosition::TOP, -1);
        window.version_broken = true;
        disable_all_but_close(window);
    }
}
