// The settings dialog: loading and storing each setting, the section list,
// the open-folder buttons and moving the data root through the dialog.

#include "relocation_fixture.h"

#include "fluent/buttons.h"
#include "fluent/message_box.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/move_files_thread.h"
#include "modules/window_utils/settings_window/process_window_move.h"
#include "modules/window_utils/settings_window/relocation_host.h"
#include "modules/window_utils/settings_window/window_settings.h"
#include "platform/file_manager.h"
#include "modes_hold_for_root.h"
#include "time_scale.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <QScopeGuard>

#include <cstdio>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

Json disk(const TempWorkDir& work)
{
    QFile f(work.file(QStringLiteral("settings.json")));
    if (!f.open(QIODevice::ReadOnly))
        return Json::object();
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size());
}

void store(const std::string& key, const Json& value)
{
    SettingChangeValueFactory::create_setting_change_value().set_value(key, value, true);
}

} // namespace

using SettingsWindowTest = RelocationTest;

TEST_F(SettingsWindowTest, StoredValuesLoadKeyByKeyWithTheirDefaults)
{
    struct Row {
        const char* what;
        Json flags, close, scan, scan_time, thumbs, plan;
        bool window_flag, exit, scan_on;
        int hours;
        bool thumbs_on, plan_on;
    } rows[] = {
        {"defaults", 0, 1, 1, 24, 1, 1, false, true, true, 24, true, true},
        {"all off", 0, 0, 0, 5, 0, 0, false, false, false, 5, false, false},
        {"texts and fractions", "1", "0", 2.9, "36", true, false, true, false, true, 36, true, false},
        {"no integer reading", "abc", nullptr, Json::array(), "x", "?", Json::object(), false, true, true, 24, true,
         true},
        {"spin box limits", 1, 1, 1, 1500, 1, 1, true, true, true, 999, true, true},
        {"zero hours", 0, 1, 1, 0, 1, 1, false, true, true, 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        store("set_Window_Flags", row.flags);
        store("close_window", row.close);
        store("SCAN", row.scan);
        store("SCAN_TIME", row.scan_time);
        store("thumbnail_Switch", row.thumbs);
        store("USER_EXPERIENCE_PLAN", row.plan);
        SettingsWindow w;
        EXPECT_EQ(w.Window_Flag->isChecked(), row.window_flag);
        EXPECT_EQ(w.right2->isChecked(), row.exit);
        EXPECT_EQ(w.right1->isChecked(), !row.exit);
        EXPECT_EQ(w.scan_switch->isChecked(), row.scan_on);
        EXPECT_EQ(w.scan_time_spinBox->value(), row.hours);
        EXPECT_EQ(w.thumbnail_checkBox->isChecked(), row.thumbs_on);
        EXPECT_EQ(w.user_plan->isChecked(), row.plan_on);
        w.close();
        const Json d = disk(work);
        EXPECT_EQ(d["SCAN_TIME"], row.hours);
        EXPECT_EQ(d["close_window"], row.exit ? 1 : 0);
    }
}

TEST_F(SettingsWindowTest, NextScanTimeIsFilledOnceAndClosingStoresOnlyChanges)
{
    store("SCAN_TIME", 24);
    store("NEXT_SCAN_TIME", nullptr);
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    {
        SettingsWindow w;
        const double next = disk(work)["NEXT_SCAN_TIME"].get<double>();
        EXPECT_NEAR(next - before, 86400.0, 5.0);
        w.close();
    }
    const Json first = disk(work);
    {
        SettingsWindow w;  // a second opening leaves it
        EXPECT_EQ(disk(work)["NEXT_SCAN_TIME"], first["NEXT_SCAN_TIME"]);
    }
    store("NEXT_SCAN_TIME", 0);
    {
        SettingsWindow w;
        EXPECT_EQ(disk(work)["NEXT_SCAN_TIME"], 0);
    }
    // An untouched dialog writes nothing on close.
    // (Every write replaces the file, so its inode tells.)
    const auto inode = [&] {
        struct stat st {};
        ::stat(work.file(QStringLiteral("settings.json")).toLocal8Bit().constData(), &st);
        return st.st_ino;
    };
    {
        SettingsWindow w;
        w.close();
    }
    const auto before_close = inode();
    {
        SettingsWindow w;
        w.close();
    }
    EXPECT_EQ(inode(), before_close);
}

TEST_F(SettingsWindowTest, ClosingNeverStoresAFolderKey)
{
    make_library();
    SettingsWindow w;
    EXPECT_TRUE(w.all_data_folder->isReadOnly());
    EXPECT_EQ(w.all_data_folder->text(), root);
    w.all_data_folder->setText(QStringLiteral("/somewhere/else"));
    w.thumbnail_folder->setText(QStringLiteral("/somewhere/else/thumbnail"));
    w.thumbnail_checkBox->setChecked(false);
    w.close();
    const Json d = disk(work);
    EXPECT_EQ(d["all_data_folder"], root.toStdString());
    EXPECT_EQ(d["thumbnail_folder"], (root + QStringLiteral("/thumbnail")).toStdString());
    EXPECT_EQ(d["thumbnail_Switch"], 0);
}

TEST_F(SettingsWindowTest, SectionListAndScrollStayInStep)
{
    SettingsWindow w;
    w.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.listWidget->currentRow(), -1);
    EXPECT_EQ(w.listWidget->count(), 5);
    EXPECT_EQ(w.size(), QSize(773, 522));
    QScrollBar* bar = w.scrollArea->verticalScrollBar();
    bar->setValue(1);
    EXPECT_EQ(w.listWidget->currentRow(), 0);
    QListWidgetItem* plan = w.listWidget->item(4);
    w.listWidget->setCurrentItem(plan);
    emit w.listWidget->itemClicked(plan);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(w.listWidget->currentRow(), 4);  // the click's row stays
    bar->setValue(0);
    EXPECT_EQ(w.listWidget->currentRow(), 0);
}

TEST_F(SettingsWindowTest, OpenFolderButtonsOpenExistingFoldersOnly)
{
    make_library();
    QList<QUrl> opened;
    file_manager::Actions actions;
    actions.open_url = [&](const QUrl& url) { opened << url; };
    file_manager::ScopedActions scoped(actions);
    SettingsWindow w;
    w.pushButton_6->click();
    w.pushButton_8->click();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(root + QStringLiteral("/index")));
    EXPECT_EQ(opened[1], QUrl::fromLocalFile(root));
    QDir(root + QStringLiteral("/temp")).removeRecursively();
    w.pushButton_2->click();  // gone: nothing happens
    EXPECT_EQ(opened.size(), 2);
}

// The folder chooser of the data folder speaks the window's language, as
// the program's other folder choosers do.
TEST_F(SettingsWindowTest, TheDataFolderChooserIsTitledInChinese)
{
    QStringList captions;
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [&](QWidget*, const QString& caption, const QString&) {
        captions << caption;
        return QString();  // cancelled
    };
    ui_dialogs::ScopedHooks scoped(hooks);
    SettingsWindow w;
    w.pushButton_7->click();
    EXPECT_EQ(captions, QStringList{QStringLiteral("选择文件夹")});
}

TEST_F(SettingsWindowTest, RelocationThroughTheDialogStopsAndRestartsTheDataUsersAndSurvivesEsc)
{
    make_library(30);
    const QString target = work.file(QStringLiteral("new root"));
    QStringList calls;
    QString busy;
    relocation::install_data_users({[&] { return busy; },
                                    [&] {
                                        calls << QStringLiteral("stop");
                                        return QString();
                                    },
                                    [&] { calls << QStringLiteral("restart"); },
                                    [&](bool on) { calls << (on ? QStringLiteral("hold") : QStringLiteral("release")); },
                                    {}});
    QStringList answers;
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [&](QWidget*, const QString&, const QString&) { return target; };
    hooks.confirm = [&](QWidget*, const QString&, const QString& text) {
        answers << text;
        return true;
    };
    ui_dialogs::ScopedHooks scoped(hooks);

    SettingsWindow w;
    w.show();
    busy = QStringLiteral("正在扫描文件夹，请稍后再迁移数据");
    w.pushButton_7->click();
    EXPECT_TRUE(answers.isEmpty());
    EXPECT_EQ(w.findChildren<MessageBoxInfo*>().size(), 1);
    busy.clear();

    w.pushButton_7->click();
    EXPECT_EQ(answers, QStringList({QStringLiteral("是否切换到新的文件夹？")}));
    ASSERT_TRUE(w.process_move_file);
    EXPECT_EQ(calls, QStringList({QStringLiteral("hold"), QStringLiteral("stop")}));
    EXPECT_EQ(w.process_move_file->windowModality(), Qt::ApplicationModal);
    // The fields keep the old folders until the move is done.
    EXPECT_EQ(w.all_data_folder->text(), root);
    // Closed while the files move, it only hides; the dialog behind it can be
    // used again, but a second relocation is refused while one runs.
    w.process_move_file->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(w.process_move_file) << "the window went while its move runs";
    EXPECT_FALSE(w.process_move_file->isVisible());
    w.pushButton_7->click();
    EXPECT_EQ(answers.size(), 1);
    ASSERT_EQ(w.findChildren<MessageBoxInfo*>().size(), 2);
    EXPECT_EQ(w.findChildren<MessageBoxInfo*>().last()->contentLabel->text(), QStringLiteral("数据正在迁移中，请等待完成"));

    QSignalSpy done(w.process_move_file.data(), &ProcessWindowMove::moveFinished);
    ASSERT_TRUE(done.wait(30000));
    EXPECT_TRUE(done.at(0).at(0).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(BackgroundJobs::instance().find(QStringLiteral("relocation")), nullptr, 10000);
    // The job is gone as soon as the mover's thread ends; its end reaches
    // the dialog in a queued call after the window's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.contains(QStringLiteral("restart")); }, scaled_ms(10000)))
        << "the end of the move was not taken";
    const QString moved = QDir(target).canonicalPath();
    EXPECT_EQ(calls, QStringList({QStringLiteral("hold"), QStringLiteral("stop"), QStringLiteral("restart")}));
    EXPECT_EQ(w.all_data_folder->text(), moved);
    EXPECT_EQ(w.data_index_folder->text(), moved + QStringLiteral("/index"));
    EXPECT_TRUE(whole_at(moved));

    // Esc: no close event, and the settings still name the new folders.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(disk(work)["all_data_folder"], moved.toStdString());
    EXPECT_EQ(disk(work)["temp_folder"], (moved + QStringLiteral("/temp")).toStdString());
    relocation::install_data_users({});
}

namespace {

// Holds a move after its first file: the mover's progress report waits here
// (on the move's own thread) until the test lets it go on.
struct MoveGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> reached{false};

    void pass()
    {
        reached = true;
        std::unique_lock lock(mutex);
        // Never longer than a test may take: a failed test does not hang.
        opened.wait_for(lock, std::chrono::milliseconds(scaled_ms(120000)), [this] { return open; });
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// Connects `gate` to the mover of the next move window the moment the window
// makes it, before it starts, so no report passes unseen.
class GateNextMove : public QObject {
public:
    explicit GateNextMove(std::shared_ptr<MoveGate> gate) : gate_(std::move(gate)) { qApp->installEventFilter(this); }
    ~GateNextMove() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = qobject_cast<ProcessWindowMove*>(watched);
        if (event->type() == QEvent::Show && window && !hooked_.contains(window)) {
            hooked_ << window;
            connect(window, &ProcessWindowMove::moverCreated, this, [gate = gate_](MoveFilesThread* mover) {
                connect(mover, &MoveFilesThread::valueChanged, mover, [gate](int, int) { gate->pass(); },
                        Qt::DirectConnection);
            });
        }
        return false;
    }

private:
    std::shared_ptr<MoveGate> gate_;
    QList<QObject*> hooked_;
};

enum class CloseBy { CloseButton, Esc, Close };
enum class Dialog { Kept, Closed, Replaced };

// Closes the move window as a user or the program does.
void close_move_window(ProcessWindowMove* window, CloseBy by)
{
    switch (by) {
    case CloseBy::CloseButton: {
        // What the window manager's close button delivers.
        QCloseEvent event;
        QApplication::sendEvent(window, &event);
        break;
    }
    case CloseBy::Esc:
        QTest::keyClick(window, Qt::Key_Escape);
        break;
    case CloseBy::Close:
        window->close();
        break;
    }
}

// The folder chooser picks `target`, and the move is confirmed.
ui_dialogs::Hooks choosing(const QString& target)
{
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [target](QWidget*, const QString&, const QString&) { return target; };
    hooks.confirm = [](QWidget*, const QString&, const QString&) { return true; };
    return hooks;
}

// A settings dialog opened as the program opens it: deleted once closed.
SettingsWindow* open_settings()
{
    auto* w = new SettingsWindow();
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
    return w;
}

// The settings dialog after the move window went: kept, closed (and so
// deleted, as the program opens it), or closed and opened anew.
SettingsWindow* settle_dialog(SettingsWindow* w, Dialog dialog)
{
    if (dialog == Dialog::Kept)
        return w;
    QPointer<SettingsWindow> first(w);
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "the closed dialog is still there";
    if (dialog == Dialog::Closed)
        return nullptr;
    return open_settings();
}

} // namespace

// Closing the move window while the files move (its close button, Esc,
// close()) only hides it: the move goes on, also when the settings dialog is
// then closed or opened anew, and its end is reported as before: the window
// takes its last title and goes, the data users start again, and the
// settings and the dialog's fields name the new folders.
TEST_F(SettingsWindowTest, ClosingTheMoveWindowOnlyHidesItAndTheMoveGoesOn)
{
    struct Row {
        const char* what;
        CloseBy by;
        Dialog dialog;
    } rows[] = {
        {"close(), the dialog kept", CloseBy::Close, Dialog::Kept},
        {"Esc, the dialog closed", CloseBy::Esc, Dialog::Closed},
        {"the close button, the dialog opened anew", CloseBy::CloseButton, Dialog::Replaced},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(40);
        const QString target = work.file(QStringLiteral("new root %1").arg(n++));
        QStringList calls;
        QStringList told;
        relocation::install_data_users({[] { return QString(); },
                                        [&] {
                                            calls << QStringLiteral("stop");
                                            return QString();
                                        },
                                        [&] { calls << QStringLiteral("restart"); }, [](bool) {},
                                        [&](const QString&, const QString& text) { told << text; }});
        ui_dialogs::ScopedHooks scoped(choosing(target));
        const auto gate = std::make_shared<MoveGate>();
        GateNextMove gating(gate);

        SettingsWindow* w = open_settings();
        w->pushButton_7->click();
        QPointer<ProcessWindowMove> window = w->process_move_file;
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached.load(); }, scaled_ms(30000)))
            << "the move never got under way";

        close_move_window(window, row.by);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(window) << "the window went while its move runs";
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), QStringLiteral("文件搬运中..."));
        QPointer<SettingsWindow> dialog = settle_dialog(w, row.dialog);
        // The move is still held after its first files, and still running.
        EXPECT_LT(file_count(target), int(library.size()));
        EXPECT_TRUE(BackgroundJobs::instance().find(QStringLiteral("relocation")));
        EXPECT_EQ(calls, QStringList({QStringLiteral("stop")}));

        gate->release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls.contains(QStringLiteral("restart")); }, scaled_ms(30000)))
            << "the end of the move was not reported";
        // The hidden window took its last report and went, without showing again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, scaled_ms(10000)));
        EXPECT_EQ(calls, QStringList({QStringLiteral("stop"), QStringLiteral("restart")}));
        const QString moved = QDir(target).canonicalPath();
        EXPECT_TRUE(whole_at(moved));
        EXPECT_EQ(disk(work)["all_data_folder"], moved.toStdString());
        EXPECT_EQ(disk(work)["data_index_folder"], (moved + QStringLiteral("/index")).toStdString());
        if (dialog) {
            EXPECT_EQ(dialog->all_data_folder->text(), moved);
            EXPECT_EQ(dialog->thumbnail_folder->text(), moved + QStringLiteral("/thumbnail"));
            EXPECT_TRUE(dialog->findChildren<MessageBoxInfo*>().isEmpty());
        }
        EXPECT_TRUE(told.isEmpty());
        EXPECT_TRUE(QTest::qWaitFor([] { return !BackgroundJobs::instance().find(QStringLiteral("relocation")); },
                                    scaled_ms(10000)));
        delete dialog.data();
    }
    relocation::install_data_users({});
}

// A move that fails after its window was closed is still told: over the
// settings dialog the user sees (the one that started it, or one opened
// anew), or over the program's window when no settings dialog is shown. The
// library stays whole at the old folder, which the fields keep naming.
TEST_F(SettingsWindowTest, AFailedMoveIsToldWhereverItsDialogWent)
{
    struct Row {
        const char* what;
        Dialog dialog;
    } rows[] = {
        {"the dialog kept", Dialog::Kept},
        {"the dialog closed", Dialog::Closed},
        {"the dialog opened anew", Dialog::Replaced},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(5);
        const QString target = work.file(QStringLiteral("new root %1").arg(n++));
        QStringList calls;
        QStringList told;
        relocation::install_data_users({[] { return QString(); },
                                        [&] {
                                            // Something takes the chosen folder before the move starts.
                                            work.write(QDir(work.path()).relativeFilePath(target) +
                                                           QStringLiteral("/intruder.txt"),
                                                       "x");
                                            calls << QStringLiteral("stop");
                                            return QString();
                                        },
                                        [&] { calls << QStringLiteral("restart"); }, [](bool) {},
                                        [&](const QString& title, const QString& text) { told << title << text; }});
        ui_dialogs::ScopedHooks scoped(choosing(target));

        SettingsWindow* w = open_settings();
        w->pushButton_7->click();
        QPointer<ProcessWindowMove> window = w->process_move_file;
        ASSERT_TRUE(window);
        // The end is queued to this thread: the window and the dialog go
        // before it arrives.
        window->close();
        EXPECT_FALSE(window->isVisible());
        QPointer<SettingsWindow> dialog = settle_dialog(w, row.dialog);

        ASSERT_TRUE(QTest::qWaitFor([&] { return calls.contains(QStringLiteral("restart")); }, scaled_ms(30000)))
            << "the end of the move was not reported";
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, scaled_ms(10000)));
        if (dialog) {
            const QList<MessageBoxInfo*> boxes = dialog->findChildren<MessageBoxInfo*>();
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes.first()->titleLabel->text(), QStringLiteral("迁移失败"));
            EXPECT_TRUE(boxes.first()->contentLabel->text().contains(QStringLiteral("这是非空文件夹")))
                << boxes.first()->contentLabel->text().toStdString();
            EXPECT_TRUE(told.isEmpty());
            EXPECT_EQ(dialog->all_data_folder->text(), root);
        } else {
            ASSERT_EQ(told.size(), 2);
            EXPECT_EQ(told[0], QStringLiteral("迁移失败"));
            EXPECT_TRUE(told[1].contains(QStringLiteral("这是非空文件夹"))) << told[1].toStdString();
        }
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(disk(work)["all_data_folder"], root.toStdString());
        delete dialog.data();
    }
    relocation::install_data_users({});
}

// The chooser and the confirmation take their time: scheduled jobs are held
// from the first check on, and "busy" is asked again after the dialogs. A
// scan the user started meanwhile keeps the data where they are; a refusal
// or a cancel ends the hold.
TEST_F(SettingsWindowTest, BusyIsAskedAgainAfterTheDialogsWhileScheduledJobsAreHeld)
{
    make_library(3);
    const QString target = work.file(QStringLiteral("new root"));
    QStringList calls;
    bool held = false;
    QString busy;
    relocation::install_data_users({[&] { return busy; },
                                    [&] {
                                        calls << QStringLiteral("stop");
                                        return QString();
                                    },
                                    [&] { calls << QStringLiteral("restart"); },
                                    [&](bool on) {
                                        held = on;
                                        calls << (on ? QStringLiteral("hold") : QStringLiteral("release"));
                                    },
                                    {}});
    struct Row {
        const char* what;
        bool scan_starts_while_choosing;
        bool confirmed;
    } rows[] = {{"a scan started while the folder was chosen", true, true}, {"the move cancelled", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        calls.clear();
        busy.clear();
        bool held_while_choosing = false;
        ui_dialogs::Hooks hooks;
        hooks.existing_directory = [&](QWidget*, const QString&, const QString&) {
            held_while_choosing = held;
            if (row.scan_starts_while_choosing)
                busy = QStringLiteral("正在扫描文件夹，请等扫描结束（或停止扫描）后再迁移数据");
            return target;
        };
        hooks.confirm = [&](QWidget*, const QString&, const QString&) { return row.confirmed; };
        ui_dialogs::ScopedHooks scoped(hooks);
        SettingsWindow w;
        w.show();
        w.pushButton_7->click();
        EXPECT_TRUE(held_while_choosing) << "the scheduled jobs were not held while the user chose";
        EXPECT_EQ(calls, QStringList({QStringLiteral("hold"), QStringLiteral("release")})) << "nothing may stop or move";
        EXPECT_FALSE(held);
        EXPECT_FALSE(w.process_move_file);
        const QList<MessageBoxInfo*> boxes = w.findChildren<MessageBoxInfo*>();
        if (row.scan_starts_while_choosing) {
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes.first()->contentLabel->text(), busy);
        } else {
            EXPECT_TRUE(boxes.isEmpty());
        }
        EXPECT_TRUE(whole_at(root));
    }
    relocation::install_data_users({});
}

// The confirmation is the program's own box with "确定" and "取消", not Qt's
// English "Yes"/"No"; "取消" changes nothing.
TEST_F(SettingsWindowTest, TheMoveIsConfirmedWithQueDingOrQuXiao)
{
    make_library(1);
    const QString target = work.file(QStringLiteral("new root"));
    bool stopped = false;
    relocation::install_data_users({[] { return QString(); },
                                    [&] {
                                        stopped = true;
                                        return QString();
                                    },
                                    [] {}, [](bool) {}, {}});
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [&](QWidget*, const QString&, const QString&) { return target; };
    ui_dialogs::ScopedHooks scoped(hooks);
    SettingsWindow w;
    w.show();
    QStringList seen;
    QTimer::singleShot(0, &w, [&] {
        for (MessageBoxInfo* box : w.findChildren<MessageBoxInfo*>()) {
            if (!box->isVisible())
                continue;
            seen << box->contentLabel->text() << box->yesButton->text() << box->cancelButton->text();
            box->cancelButton->click();
        }
    });
    w.pushButton_7->click();
    EXPECT_EQ(seen, QStringList({QStringLiteral("是否切换到新的文件夹？"), QStringLiteral("确定"), QStringLiteral("取消")}));
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(w.process_move_file);
    EXPECT_TRUE(whole_at(root));
    relocation::install_data_users({});
}

TEST_F(SettingsWindowTest, MoveWindowBarTakesItsMaximumBeforeItsValue)
{
    make_library();
    relocation::Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), work.file(QStringLiteral("n")), &plan), QString());
    ProcessWindowMove window(plan);
    EXPECT_EQ(window.size(), QSize(400, 116));
    EXPECT_EQ(window.progressBar->value(), 0);
    window.update_value(150, 300);  // above the form's 100: still shown
    EXPECT_EQ(window.progressBar->maximum(), 300);
    EXPECT_EQ(window.progressBar->value(), 150);
}

// A chosen folder that cannot take the data is refused with its reason, in
// Chinese, before the move is asked for: not empty, not a folder (a file, a
// FIFO), not to be read (a link to itself; access denied), not to be
// written (an empty folder of mode 0555, one on a read-only mount, a
// missing one under a folder that may not be written), or inside the data
// folder. The superuser is held to the modes, as the user is. Nothing
// starts, nothing is left in the chosen folder, and the fields keep the
// old folders.
TEST_F(SettingsWindowTest, AChosenFolderThatCannotTakeTheDataIsRefusedWithItsReason)
{
    make_library(1);
    const QString busy = work.write(QStringLiteral("busy/file.txt"), "x");
    const QString file = work.write(QStringLiteral("a_file"), "x");
    const QString fifo = work.file(QStringLiteral("a_fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString loop = work.file(QStringLiteral("a_loop"));
    ASSERT_TRUE(QFile::link(loop, loop));
    const QString locked = work.file(QStringLiteral("locked"));
    QDir().mkpath(locked + QStringLiteral("/inside"));
    ::chmod(QFile::encodeName(locked).constData(), 0);
    const auto unreadable = [](const QString& path, const QString& why) {
        return QStringLiteral("无法读取所选文件夹：%1（%2）").arg(path, why);
    };
    const QString inside = root + QStringLiteral("/thumbnail/new");
    // Empty folders that may be listed but not written to.
    const QString read_only = work.file(QStringLiteral("read-only"));
    QDir().mkpath(read_only);
    ::chmod(QFile::encodeName(read_only).constData(), 0555);
    const QString under_read_only = read_only + QStringLiteral("/new");
    const QString on_read_only_mount = work.file(QStringLiteral("on read-only mount"));
    QDir().mkpath(on_read_only_mount);
    const QByteArray mount_point = QFile::encodeName(on_read_only_mount);
    const bool mounted = ::mount(mount_point.constData(), mount_point.constData(), nullptr, MS_BIND, nullptr) == 0;
    const bool read_only_mount =
        mounted && ::mount(nullptr, mount_point.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(mount_point.constData(), MNT_DETACH);
    });
    const auto unwritable = [](const QString& path, const QString& why) {
        return QStringLiteral("无法写入所选文件夹：%1（%2）").arg(path, why);
    };
    struct Row {
        const char* what;
        QString chosen;
        QString told;
    } rows[] = {
        {"a folder that is not empty", QFileInfo(busy).absolutePath(), QStringLiteral("这是非空文件夹，请选择空的文件夹")},
        {"a file", file, QStringLiteral("所选路径不是文件夹：") + file},
        {"a FIFO", fifo, QStringLiteral("所选路径不是文件夹：") + fifo},
        {"a link to itself", loop, unreadable(loop, QStringLiteral("符号链接过多或指向自身"))},
        {"a folder that may not be read", locked, unreadable(locked, QStringLiteral("没有访问权限"))},
        {"a folder inside the data folder", inside, QStringLiteral("新目录位于当前数据目录之内，请选择其他文件夹")},
        {"an empty folder that may not be written", read_only, unwritable(read_only, QStringLiteral("没有访问权限"))},
        {"a missing folder under one that may not be written", under_read_only,
         QStringLiteral("无法创建所选文件夹：%1（没有访问权限）").arg(under_read_only)},
        {"an empty folder on a read-only mount", on_read_only_mount,
         read_only_mount ? unwritable(on_read_only_mount, QStringLiteral("只读的文件系统")) : QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.told.isEmpty()) {
            std::printf("row skipped (%s): bind mounts are not allowed here\n", row.what);
            continue;
        }
        // The checks run on this thread, as the modes say also for the superuser.
        const ModesHoldForRoot modes;
        ui_dialogs::Hooks hooks = choosing(row.chosen);
        int asked = 0;
        hooks.confirm = [&asked](QWidget*, const QString&, const QString&) {
            ++asked;
            return true;
        };
        ui_dialogs::ScopedHooks scoped(hooks);
        SettingsWindow w;
        w.show();
        w.pushButton_7->click();
        EXPECT_EQ(asked, 0) << "the move was asked for before the folder was refused";
        const QList<MessageBoxInfo*> boxes = w.findChildren<MessageBoxInfo*>();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first()->titleLabel->text(), QStringLiteral("提示"));
        EXPECT_EQ(boxes.first()->contentLabel->text(), row.told);
        EXPECT_FALSE(w.process_move_file);
        EXPECT_EQ(w.all_data_folder->text(), root);
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
    for (const QString& empty : {read_only, on_read_only_mount})
        EXPECT_TRUE(QDir(empty).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            << empty.toStdString() << " was written to";
    EXPECT_FALSE(QFileInfo::exists(under_read_only));
    ::chmod(QFile::encodeName(read_only).constData(), 0755);
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    EXPECT_TRUE(whole_at(root));
    EXPECT_EQ(disk(work)["all_data_folder"], root.toStdString());
}
