// The controller's frame: the style constants, the data-folder check, the
// library summary page, the start-up tip and the small utilities.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "fluent/teaching_tip.h"
#include "modules/app_settings/app_settings.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLibrary>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTimer>

using namespace controller;
using oriventa::console_line;

namespace {

const QString kDataFolderFailed = QStringLiteral("数据文件夹创建失败，请联系客服寻求帮助");

// Why the data root cannot hold the library, or an empty text.
QString data_folder_problem(const QString& folder)
{
    // This must come first: with an empty folder the probe path below would begin at "/" and the
    // test would write to the root of the file system.
    if (folder.isEmpty())
        return QStringLiteral("no data folder is configured");
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(folder);
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder").arg(folder);
    // Permission bits say nothing for a read-only mount or for root: try it.
    QTemporaryFile probe(folder + QStringLiteral("/.oriventa-write-test-XXXXXX"));
    // open() really creates the file, with the X's replaced by a unique ending, so two probes
    // cannot collide. The destructor removes it when the function returns.
    if (!probe.open())
        return QStringLiteral("%1 is not writable: %2").arg(folder, probe.errorString());
    return {};
}

// A stored count that is not a whole number counts as 0.
int tip_count(const Json& value)
{
    // Clamped while still 64 bits wide, so the narrowing to int cannot overflow: -3 gives 0 and
    // 5000000000 gives 1000000.
    if (value.is_number_integer())
        return int(std::clamp<qint64>(value.get<qint64>(), 0, 1000000));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // d == d rejects NaN, and the range is tested before the cast because converting an
        // out-of-range double to an integer is undefined. 3.0 gives 3, while 3.5 fails the last
        // comparison and gives 0.
        return d == d && d >= 0 && d < 1000000 && d == double(qint64(d)) ? int(d) : 0;
    }
    return 0;
}

} // namespace

void AppFunctions::setThemeHack(MainWindow&)
{
    // These are statics shared by the whole program, not state of the window. No widget is
    // restyled here, so the values matter to style sheets put together from them afterwards.
    Settings::BTN_LEFT_BOX_COLOR = QStringLiteral("background-color: #495474;");
    Settings::BTN_RIGHT_BOX_COLOR = QStringLiteral("background-color: #495474;");
    Settings::MENU_SELECTED_STYLESHEET = QStringLiteral(
        "\n        border-left: 22px solid qlineargradient(spread:pad, x1:0.034, y1:0, x2:0.216, y2:0, "
        "stop:0.499 rgba(255, 121, 198, 255), stop:0.5 rgba(85, 170, 255, 0));"
        "\n        background-color: #566388;"
        "\n        ");
}

bool AppFunctions::init_Settings(MainWindow& window)
{
    oriventa::ScopedTiming timing("init_Settings");
    try {
        // Kept in the window before the first read, because other functions reach the settings
        // through this pointer.
        window.setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
        const QString folder = window.setting_change_value->get_text("all_data_folder");
        const QString problem = data_folder_problem(folder);
        if (problem.isEmpty())
            return true;
        // The log gets the exact cause; the box shows just the general text.
        window.logger->error(kDataFolderFailed + QStringLiteral(": ") + problem);
        // Waited for: the program ends right after it.
        ui_dialogs::warning(&window, QStringLiteral("警告"), kDataFolderFailed);
        return false;
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_Settings ") + error_text(e));
        return false;
    }
}

void AppFunctions::init_folder_summary(MainWindow& window, bool foce)
{
    try {
        // With foce false the page on screen stays and the summary is refilled behind it, which is
        // how restart_data_users calls this after a move of the data.
        if (foce && window.ui)
            window.ui->stackedWidget_3->setCurrentWidget(window.ui->page_summary);
        view_bridge::refill_summary(window);
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_folder_summary ") + error_text(e));
    }
}

void AppFunctions::showBottomTip(MainWindow& window)
{
    window.setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
    const int tip_times = tip_count(window.setting_change_value->get_value("tip_times"));
    // Values 0 to 9 show the tip and store one more, so it appears on ten counted starts and the
    // stored 10 ends it.
    if (tip_times >= 10)
        return;
    QWidget* target = view_bridge::camera_button(window);
    if (!target)
        return; // no search box: nothing to point at, and the start is not counted
    TeachingTipOptions options;
    options.isClosable = false;
    options.tailPosition = TeachingTipTailPosition::TOP;
    options.duration = 10000;
    options.parent = &window;
    TeachingTip::create(target, QStringLiteral("点击此处 搜同款       "), QString(), InfoBarIcon::SUCCESS.icon(),
                        options);
    // Written after the tip has been created. An unreadable count was taken as 0, so this also
    // replaces it with a valid 1.
    window.setting_change_value->set_value("tip_times", tip_times + 1);
    // Runs while the tip, which lasts 10 seconds, can still be open. The window is the timer's
    // context object, so the call is dropped if the window is destroyed within that second.
    QTimer::singleShot(1000, &window, [w = &window] { drag_window(*w); });
}

void AppFunctions::drag_window(MainWindow& window)
{
    // Relative to the current position and never moved back, so repeated calls add up.
    window.move(window.pos() + QPoint(1, 0));
}

void AppFunctions::set_icon_size(MainWindow& window, int size, int size2)
{
    view_bridge::set_library_icon_size(window, size, size2);
}

void AppFunctions::show_message(MainWindow& window, const QString& title, const QString& message)
{
    // show() returns at once, so the box must outlive this function: closing it deletes it, and
    // the window as parent deletes it if it goes first. Plain text keeps markup in a message
    // literal.
    auto* box = new QMessageBox(&window);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void AppFunctions::open_notify(MainWindow& window, const QString& title, const QString& content, int timeout)
{
    view_bridge::show_notify(window, title, content, timeout);
}

void AppFunctions::measure_import_time(const QString& module_name)
{
    // A component of the application is a shared library here.
    QElapsedTimer timer;
    // Started before the QLibrary is made, so finding and loading both count. The QLibrary
    // destructor does not unload, so the module stays in the process and a second measurement of
    // it would come out much shorter.
    timer.start();
    QLibrary library(module_name);
    if (!library.load()) {
        console_line(QStringLiteral("导入 ") + module_name + QStringLiteral(" 时发生错误: ") + library.errorString());
        return;
    }
    console_line(QStringLiteral("导入 ") + module_name + QStringLiteral(" 所需的时间: ")
                 + QString::number(double(timer.nsecsElapsed()) / 1e9, 'f', 6) + QStringLiteral(" 秒"));
}
