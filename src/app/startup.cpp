#include "app/startup.h"

#include "app/display_scaling.h"
#include "app/main_window.h"
#include "app/program_folder.h"
#include "app/program_units.h"
#include "app/qt_translation.h"
#include "app/single_instance.h"
#include "app/startup_note.h"
#include "app/update_recovery.h"
#include "modules/libs/core/request.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/libs/ui/modal_stacking.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/data_relocation.h"
#include "modules/window_utils/settings_window/relocation_start.h"
#include "resources/resources_rc.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QSplashScreen>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitSecondInstance = 1;
constexpr int kExitStartFailed = 2;
// Longest wait at the end for background jobs (downloads, moves, counts).
constexpr int kJobsShutdownMs = 10000;

int box_timeout_ms()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("ORIVENTA_BOX_TIMEOUT_MS", &ok);
    return ok && ms >= 0 ? ms : -1;
}

// Waits, event loop running, until every dialog the window has open (a
// start-up message of the controller) is closed.
void wait_for_open_boxes(QWidget* window)
{
    if (!window)
        return;
    for (;;) {
        QPointer<QDialog> open;
        for (QDialog* dialog : window->findChildren<QDialog*>())
            if (dialog->isVisible())
                open = dialog;
        if (!open)
            return;
        const int ms = box_timeout_ms();
        if (ms >= 0)
            QTimer::singleShot(ms, open, &QDialog::reject);
        QEventLoop loop;
        QObject::connect(open, &QDialog::finished, &loop, &QEventLoop::quit);
        QObject::connect(open, &QObject::destroyed, &loop, &QEventLoop::quit);
        if (open->isVisible())
            loop.exec();
        if (open && open->isVisible())
            open->hide();
    }
}

// SIGTERM and SIGINT end the program the way a close does: the handler only
// writes a byte; the event loop reads it and closes the main window.
int g_signal_fds[2] = {-1, -1};

void on_signal(int)
{
    const char byte = 1;
    ssize_t rc = ::write(g_signal_fds[1], &byte, 1);
    (void)rc;
}

void install_quit_signals(std::function<void()> quit)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signal_fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [quit = std::move(quit)] {
        char byte = 0;
        ssize_t rc = ::read(g_signal_fds[0], &byte, 1);
        (void)rc;
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool entry_exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The single-instance lock of this start: a start from here on that finds
// this instance ending waits for it instead of being turned away.
SingleInstance* g_instance = nullptr;

void mark_ending()
{
    if (g_instance && !g_instance->ending() && !g_instance->mark_ending())
        logger().warning(QStringLiteral("single instance: ") + g_instance->problem());
}

// Signal dispositions outlive an exec: a starter that left SIGCHLD ignored
// has the kernel reap every child at once, and then no end of the updater or
// of a worker can be read (QProcess takes an updater that repaired the
// installation for one that crashed). Set before any child is started.
void take_child_signal_disposition()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
}

// The end of every path out of a started program: the window's workers, the
// application's background jobs, the asynchronous requests, the log.
void end_everything(std::unique_ptr<MainWindow>& window)
{
    mark_ending();
    if (window) {
        window->shutdown_workers(MainWindow::kCloseWaitMs);
        window.reset();
    }
    BackgroundJobs::instance().shutdown(kJobsShutdownMs);
    // A version check still waiting on its server is not waited for.
    end_async_requests();
    logger().flush();
}

int fail_start(const QString& text, std::unique_ptr<MainWindow>& window, bool already_told)
{
    logger().error(QStringLiteral("An error occurred: ") + text);
    std::fprintf(stderr, "Oriventa could not start: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
    if (already_told) {
        wait_for_open_boxes(window.get());
    } else {
        if (window)
            window->hide();
        show_startup_box(QStringLiteral("启动失败"), QStringLiteral("软件启动失败：") + text, true);
    }
    end_everything(window);
    return kExitStartFailed;
}

// ORIVENTA_TRACE_FIRST_PAINT (for the start-up benchmark): prints "first
// paint" once the main window has painted for the first time.
class FirstPaintTrace : public QObject {
public:
    FirstPaintTrace() : QObject(qApp) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            qobject_cast<MainWindow*>(static_cast<QWidget*>(watched)->window())) {
            qApp->removeEventFilter(this);
            // Once this paint has been handed to the widget.
            QTimer::singleShot(0, this, [] {
                std::puts("first paint");
                std::fflush(stdout);
            });
        }
        return false;
    }
};

// Settles a move of the data folders that was cut short. A move the start
// cannot finish never stops it: the person is told once (why, where the
// library's files are, what to do), and the start goes on with the library
// where it is whole. Returns why the start cannot go on: never, now; kept
// for the caller's shape.
QString recover_data_relocation(SettingChangeValue& settings)
{
    const relocation::StartNotice notice = relocation::settle_at_start();
    if (!notice.log.isEmpty())
        logger().warning(QStringLiteral("data relocation: ") + notice.log);
    if (notice.log.isEmpty() && notice.text.isEmpty())
        return {};
    // The folders of the root now in use stand, as after any start.
    for (const char* key : {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"}) {
        const QString folder = settings.get_text(key);
        if (!folder.isEmpty() && !QFileInfo::exists(folder) && !QDir().mkpath(folder))
            logger().error(QStringLiteral("创建文件夹 ") + folder + QStringLiteral(" 时发生错误: cannot create folder"));
    }
    if (!notice.text.isEmpty()) {
        logger().info(QStringLiteral("data relocation: told: ") + notice.text);
        show_startup_box(QStringLiteral("提示"), notice.text, false);
    }
    return {};
}

} // namespace

void show_startup_box(const QString& title, const QString& text, bool error)
{
    // A note of a wait stands aside while the box is read.
    StartupNote::set_hidden(true);
    const auto back = qScopeGuard([] { StartupNote::set_hidden(false); });
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    const int ms = box_timeout_ms();
    if (ms >= 0)
        QTimer::singleShot(ms, &box, &QMessageBox::accept);
    box.exec();
}

int run_application(int argc, char** argv)
{
    take_child_signal_disposition();
    // Before anything starts a process that could inherit it.
    take_updater_ready_channel();
    // As given: the application object takes its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    init_resources();
    // Everything the program keeps beside itself is found from any start folder.
    enter_program_folder();
    set_custom_dpi();
    Logger();

    // The application object comes before every wait of the start, so that
    // a start that must wait shows at once what it waits for.
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("oriventa"));
    // Before any window: a modal window stands above the windows it blocks,
    // whichever of them was shown last.
    modal_stacking::install();
    // Before any dialog, the start-up's own boxes included.
    if (install_qt_translation(app).isEmpty())
        logger().warning(QStringLiteral("Qt's Chinese translation (qtbase_zh_CN.qm) was not found: "
                                        "its standard buttons and dialogs speak English"));
    // From here a SIGTERM or SIGINT ends the program cleanly: before the
    // window stands it is remembered (a wait of the start gives up) and
    // honoured once it does.
    std::unique_ptr<MainWindow> window;
    bool quit_asked = false;
    install_quit_signals([&window, &quit_asked] {
        quit_asked = true;
        if (!window)
            return;
        window->quit_requested = true;
        window->quit_by_signal = true;
        if (!window->close())
            QCoreApplication::quit();
    });
    const auto quit_pending = [&quit_asked] {
        pollfd quit{g_signal_fds[0], POLLIN, 0};
        return quit_asked || (g_signal_fds[0] >= 0 && ::poll(&quit, 1, 0) > 0);
    };

    // An instance that is still ending is waited for (its window is gone),
    // with a note on screen from the first look on.
    std::unique_ptr<StartupNote> note;
    SingleInstance::Waiting ending;
    ending.tick = [&](qint64) {
        if (!note)
            note = std::make_unique<StartupNote>(QStringLiteral("正在等待上次打开的程序完全关闭（它还在结束后台任务），关闭后即打开窗口。"),
                                                 SingleInstance::kEndingWaitMs / 1000,
                                                 QStringLiteral("waiting for the instance that is ending"));
        StartupNote::pump();
        return !quit_pending();
    };
    SingleInstance instance(QStringLiteral("MyUniqueAppMutexQuenRa"), SingleInstance::kEndingWaitMs, ending);
    note.reset();
    std::printf("%d\n", instance.last_error());
    std::fflush(stdout);
    if (!instance.problem().isEmpty())
        logger().warning(QStringLiteral("single instance: ") + instance.problem());
    if (instance.given_up()) {
        logger().warning(QStringLiteral("single instance: the program was asked to end while it waited for the instance that was ending"));
        logger().flush();
        return 0;
    }
    if (instance.waited_ms() > 0)
        logger().info(QStringLiteral("single instance: waited %1 ms for the instance that was ending")
                          .arg(instance.waited_ms()));
    g_instance = &instance;
    const auto forget_instance = qScopeGuard([] { g_instance = nullptr; });

    if (instance.already_running()) {
        // One that ended its window but not its workers in all that time has
        // no window to point to.
        show_startup_box(QStringLiteral("提示"),
                         instance.other_still_ending() ? QStringLiteral("软件正在关闭，请稍后再打开")
                                                       : QStringLiteral("软件已经打开"),
                         false);
        return kExitSecondInstance;
    }
    // An update cut short is finished or undone before anything reads the
    // folder; one that cannot be is told to the user once, with its backup.
    const QString own_file = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // A SIGTERM or SIGINT while the updater repairs ends the start at once
    // (and the updater with it: the next start takes the repair up again).
    const auto recovery_waits = [&note](RecoveryStep step, int bound_ms) {
        const int longest_s = (bound_ms + 999) / 1000;
        QString what;
        QString line;
        switch (step) {
        case RecoveryStep::Check:
            what = QStringLiteral("上次的更新没有完成，正在检查更新程序能否运行…");
            line = QStringLiteral("waiting for the updater to answer --version");
            break;
        case RecoveryStep::Repair:
            what = QStringLiteral("上次的更新没有完成，正在等待更新程序修复程序文件夹…");
            line = QStringLiteral("waiting for the updater to repair an update that was cut short");
            break;
        case RecoveryStep::Clean:
            what = QStringLiteral("正在等待更新程序清理上次更新留下的文件…");
            line = QStringLiteral("waiting for the updater to remove what a killed updater left");
            break;
        }
        line += QStringLiteral(" (at most %1 s)").arg(longest_s);
        if (note)
            note->say(what, longest_s, line);
        else
            note = std::make_unique<StartupNote>(what, longest_s, line);
    };
    const UpdateRecovery recovery = recover_interrupted_update(program_folder(), 120000, [&quit_pending] {
        StartupNote::pump();
        return quit_pending();
    }, 10000, recovery_waits);
    note.reset();
    if (recovery.outcome == UpdateRecovery::Outcome::Stopped) {
        logger().warning(QStringLiteral("update recovery: ") + recovery.reason);
        logger().flush();
        return 0;
    }
    if (recovery.outcome == UpdateRecovery::Outcome::Repaired && running_program_replaced(own_file)) {
        // The recovery put the other version's program in place of this one:
        // run on, this process would use the other version's files and start
        // its workers from a file that is gone. It starts again as that one.
        logger().warning(QStringLiteral("update recovery: the program file was replaced; the program starts again from it"));
        logger().flush();
        instance.release();
        std::vector<char*> again;
        for (const std::string& argument : arguments)
            again.push_back(const_cast<char*>(argument.c_str()));
        again.push_back(nullptr);
        ::execv(QFile::encodeName(own_file).constData(), again.data());
        logger().error(QStringLiteral("update recovery: cannot start %1 again: %2")
                           .arg(own_file, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (const QString notice = update_recovery_notice(recovery); !notice.isEmpty())
        show_startup_box(QStringLiteral("提示"), notice, false);

    std::unique_ptr<QSplashScreen> splash;
    // Unattended runs: the controller's blocking start-up messages close
    // themselves like the start-up's own.
    std::unique_ptr<ui_dialogs::ScopedHooks> timed_boxes;
    if (box_timeout_ms() >= 0) {
        ui_dialogs::Hooks hooks;
        hooks.message = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
            QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
            box.setTextFormat(Qt::PlainText);
            QTimer::singleShot(box_timeout_ms(), &box, &QMessageBox::accept);
            box.exec();
        };
        timed_boxes = std::make_unique<ui_dialogs::ScopedHooks>(hooks);
    }
    if (qEnvironmentVariableIsSet("ORIVENTA_TRACE_FIRST_PAINT"))
        new FirstPaintTrace;
    try {
        QFont font = QApplication::font();
        font.setPixelSize(20);
        QPixmap picture(QStringLiteral(":/images/images/start.png"));
        if (picture.isNull())
            throw std::runtime_error("Image could not be loaded");
        picture = picture.scaled(1200, 1200, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        splash = std::make_unique<QSplashScreen>(picture);
        splash->show();
        splash->setFont(font);
        QApplication::processEvents();

        load_program_units();
        // The settings decide the data folders; a settings file that cannot
        // be read stops the start with its reason, the file left as it is.
        SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
        // A move of the data folders cut short (a crash, a power cut) is
        // finished or undone before anything opens the library there; while
        // that runs, the note says so.
        std::unique_ptr<StartupNote> settling;
        if (entry_exists(relocation::journal_path()))
            settling = std::make_unique<StartupNote>(QStringLiteral("上次的数据文件夹迁移没有完成，正在完成或撤销它…"), 0,
                                                     QStringLiteral("settling a move of the data folders that was cut short"));
        const QString relocation_error = recover_data_relocation(settings);
        settling.reset();
        if (!relocation_error.isEmpty()) {
            splash.reset();
            return fail_start(relocation_error, window, false);
        }

        QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/images/images/icon.ico")));
        window = std::make_unique<MainWindow>(MainWindow::StartUp{splash.get()});
        QObject::connect(window.get(), &MainWindow::closing, window.get(), [] { mark_ending(); });
        if (window->start_failed()) {
            splash.reset();
            return fail_start(window->start_error(), window, window->start_error_shown());
        }
    } catch (const std::exception& e) {
        splash.reset();
        return fail_start(QString::fromUtf8(e.what()), window, false);
    }
    splash.reset();
    timed_boxes.reset();
    if (quit_asked) {
        end_everything(window);
        return 0;
    }
    const int status = app.exec();
    end_everything(window);
    return status;
}
