/*
 * Checks GetPictureSearchSettings, which opens the picture search popup under a button of the main
 * window and copies the popup's subject choice onto the main window's caption button and switch.
 * One test feeds result lists straight into onChanged_camera_mainBody_result. The other opens real
 * popups and follows their position, their relayed clicks and their lifetime, including the
 * delayed step that brings them to the front. Both work on the widgets of a real MainWindow.
 */
#include "widgets_fixture.h"

#include "app/main_window.h"
#include "fluent/switch_buttonn.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/search_widgets/picture_search_settings.h"
#include "modules/window_utils/search_tools/window_picture_search.h"

#include <QDialog>
#include <QWindow>
#include <QSignalSpy>
#include <QTest>

namespace {

class PictureSearchAnchorTest : public WidgetsTest
{
};

}  // namespace

TEST_F(PictureSearchAnchorTest, PopupChoiceIsMirroredOntoTheMainWindow)
{
    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    GetPictureSearchSettings anchor(&window, ui.title_tool, ui.TransparentDropDownPushButton_mainBody, ui.switch_button);
    QSignalSpy switched(ui.switch_button, &SwitchButtonn::checkedChanged);

    struct Case {
        QVariantList reported;
        const char* caption;
        bool on;
    };
    // The first entry of a report is the on/off state and may be an int or a bool; the second is
    // the subject's name. When the state is off the name has no effect, so "ignored" does not show
    // up in the caption.
    const Case cases[] = {
        {{1, QStringLiteral("服装")}, "图片局部搜索：服装", true},
        {{false, QStringLiteral("服装")}, "已关闭局部搜索", false},
        {{true, QStringLiteral("人脸")}, "图片局部搜索：人脸", true},
        {{0, QStringLiteral("ignored")}, "已关闭局部搜索", false},
    };
    for (const Case& c : cases) {
        anchor.onChanged_camera_mainBody_result(c.reported);
        EXPECT_EQ(ui.TransparentDropDownPushButton_mainBody->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(ui.TransparentDropDownPushButton_mainBody->isEnabled(), c.on);
        EXPECT_EQ(ui.switch_button->isChecked(), c.on);
    }
    // The cases set the switch on, off, on and off again, yet checkedChanged is not heard. Code
    // connected to that signal therefore does not take a mirrored value for a user's click.
    EXPECT_EQ(switched.count(), 0) << "mirroring starts no change handler";
    // The last case left the switch off, so a one-entry list that was wrongly accepted would turn
    // it on and fail the next check.
    anchor.onChanged_camera_mainBody_result({true});  // short list: ignored
    EXPECT_FALSE(ui.switch_button->isChecked());
}

TEST_F(PictureSearchAnchorTest, PopupOpensUnderTheAnchorAndRelays)
{
    MainWindow window;
    window.resize(1280, 800);
    window.move(40, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* anchor_button = window.ui->title_tool;
    GetPictureSearchSettings anchor(&window, anchor_button, window.ui->TransparentDropDownPushButton_mainBody,
                                    window.ui->switch_button);
    anchor.focus_dialog();  // no popup yet: nothing happens
    QSignalSpy uploads(&anchor, &GetPictureSearchSettings::add_images_to_search);

    anchor.show_main_body_select_window();
    // QPointer turns null when its object is destroyed, which lets the test see later that the old
    // popup has really gone.
    QPointer<WindowPictureSearch> first = anchor.dialog;
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    // The popup has no QWidget parent, so no parent deletes it. Its tie to the main window is the
    // transient parent of its native window, which can be read only once windowHandle() exists.
    EXPECT_EQ(first->parentWidget(), nullptr);
    EXPECT_EQ(first->pos(), anchor_button->mapToGlobal(anchor_button->rect().bottomLeft()));
    ASSERT_NE(first->windowHandle(), nullptr);
    EXPECT_EQ(first->windowHandle()->transientParent(), window.windowHandle());

    first->search_file->click();
    first->search_file->click();
    EXPECT_EQ(uploads.count(), 2);
    for (const QList<QVariant>& args : uploads)
        EXPECT_TRUE(args.isEmpty());

    emit first->main_body_select_result({1, QStringLiteral("服装")});
    EXPECT_EQ(window.ui->TransparentDropDownPushButton_mainBody->text(), QStringLiteral("图片局部搜索：服装"));
    EXPECT_TRUE(window.ui->switch_button->isChecked());

    // Reopened after the main window moved: a new popup, at the new place;
    // the old one is released.
    window.move(200, 120);
    // Gives the event loop time to handle the move before the button's global position is used
    // again.
    QTest::qWait(20);
    anchor.show_main_body_select_window();
    ASSERT_NE(anchor.dialog.data(), first.data());
    EXPECT_EQ(anchor.dialog->pos(), anchor_button->mapToGlobal(anchor_button->rect().bottomLeft()));
    // An object released with deleteLater() lives until its DeferredDelete event is handled.
    // Sending those events now makes the null check independent of when the event loop would get
    // to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // 100 ms later the popup is raised and activated: the timer reads the
    // popup held then, so a popup already gone is no danger.
    QPointer<WindowPictureSearch> second = anchor.dialog;
    delete second.data();
    // Waits 50 ms beyond the delay, so the timer started by the second opening has fired while
    // dialog was already null.
    QTest::qWait(GetPictureSearchSettings::kFocusDelayMs + 50);
    EXPECT_TRUE(anchor.dialog.isNull());
}
