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

#include <QDateTime>
#include <QFile>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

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
                                    [&](bool on) { calls << (on ? QStringLiteral("hold") : QStringLiteral("release")); }});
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
    // It cannot be closed while the files move.
    w.process_move_file->close();
    EXPECT_TRUE(w.process_move_file->isVisible());
    // A second relocation is refused while one runs.
    w.pushButton_7->click();
    EXPECT_EQ(answers.size(), 1);

    QSignalSpy done(w.process_move_file.data(), &ProcessWindowMove::moveFinished);
    ASSERT_TRUE(done.wait(30000));
    EXPECT_TRUE(done.at(0).at(0).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(BackgroundJobs::instance().find(QStringLiteral("relocation")), nullptr, 10000);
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
                                    }});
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
                                    [] {}, [](bool) {}});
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
