// The controller's start-up steps of its own: the data folder's check (an
// unusable folder is told in a box that is waited for, and the start-up
// fails) and the start-up tip with its count of starts.
#include "controller_test_support.h"

#include "fluent/teaching_tip.h"
#include "modules/settings/setting_change_value.h"

#include <QFile>

using namespace controller_test;

namespace {

class ControllerFrameTest : public ControllerTest {
protected:
    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }
};

TEST_F(ControllerFrameTest, AnUnusableDataFolderIsToldAndEndsTheStart)
{
    // The hook keeps a reference to this list, so the list is declared before the scoped hooks and
    // outlives them. Only warning titles are collected, and no real box waits for an answer.
    QStringList warnings;
    ui_dialogs::Hooks hooks = ui_dialogs::default_hooks();
    hooks.message = [&](QWidget*, QMessageBox::Icon icon, const QString& title, const QString&) {
        if (icon == QMessageBox::Warning)
            warnings << title;
    };
    ui_dialogs::ScopedHooks scoped(hooks);

    const QString usable = work.file(QStringLiteral("data"));
    QDir().mkpath(usable);
    const QString plain_file = work.write(QStringLiteral("a file"), "x");
    struct Case {
        const char* name;
        QString folder;
        bool usable;
    };
    // Just the first folder exists as a folder. "gone" is never created, "a file" is a plain file
    // and the last setting is empty. Each of these three must give one warning and a failed start.
    for (const Case& c : {Case{"usable", usable, true}, Case{"missing", work.file(QStringLiteral("gone")), false},
                          Case{"a plain file", plain_file, false}, Case{"not configured", QString(), false}}) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        settings().set_value("all_data_folder", c.folder.toStdString(), true);
        EXPECT_EQ(AppFunctions::init_Settings(*window), c.usable);
        EXPECT_EQ(warnings, c.usable ? QStringList() : QStringList{QStringLiteral("警告")});
        // The settings object is attached to the window in the failing cases too.
        EXPECT_EQ(window->setting_change_value, &settings());
    }
    // The last case left the setting empty, so the usable folder is stored again before the window
    // is torn down.
    settings().set_value("all_data_folder", usable.toStdString(), true);
}

TEST_F(ControllerFrameTest, TheStartUpTipCountsStartsAndAnInvalidCountIsZero)
{
    AppFunctions::init_search_lineEdit(*window);
    struct Case {
        Json stored;
        bool shown;
        int after;
    };
    // Text, null and a negative number count as zero starts, so the tip appears and 1 is stored. A
    // count of 3 shows it and becomes 4. At 10 the tip stays away and the count no longer grows.
    for (const Case& c : {Case{Json("abc"), true, 1}, Case{Json(nullptr), true, 1}, Case{Json(-4), true, 1},
                          Case{Json(3), true, 4}, Case{Json(10), false, 10}}) {
        SCOPED_TRACE(c.stored.dump());
        // Deleted at once rather than closed, so a tip found after the call can only come from
        // this case.
        for (TeachingTip* tip : window->findChildren<TeachingTip*>())
            delete tip;
        settings().set_value("tip_times", c.stored, true);
        AppFunctions::showBottomTip(*window);
        EXPECT_EQ(!window->findChildren<TeachingTip*>().isEmpty(), c.shown);
        EXPECT_EQ(settings().get_value("tip_times"), Json(c.after));
    }
}

} // namespace
