// The window chrome on a real main window: frameless set-up, maximise and
// restore from the title bar, the sliding side boxes, the grips and the dark
// style sheet.

#include "modules/ui_manager/ui_functions/window_chrome.h"

#include "modules/app_settings/app_settings.h"
#include "modules/forms/dark_css.h"
#include "modules/forms/main_form.h"
#include "app/main_window.h"
#include "widgets/custom_grips/custom_grips.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSizeGrip>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The grips follow every resize, as the main window's resize event will.
class ChromeWindow : public MainWindow
{
protected:
    // The base class handles the resize first, then the grips are placed for the new size.
    // resize_grips must cope with a window that has no grips, as one set up without the custom
    // title bar has none.
    void resizeEvent(QResizeEvent* event) override
    {
        MainWindow::resizeEvent(event);
        UIFunctions::resize_grips(*this);
    }
};

// GLOBAL_STATE and the Settings values are shared by the whole process, so each test starts from
// known ones and puts back those that tests here change. Without this, a window left maximised in
// one test would make the next one's first toggle restore instead of maximise.
class WindowChromeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GLOBAL_STATE = false;
        Settings::ENABLE_CUSTOM_TITLE_BAR = true;
        // Short, to keep the waits brief. Tests that need a slower slide set their own value
        // before the toggle.
        Settings::TIME_ANIMATION = 150;
        Settings::BTN_RIGHT_BOX_COLOR = QStringLiteral("background-color: #495474;");
    }
    // gtest runs this even after a failed ASSERT in the test body, so an early exit does not leak
    // the state.
    void TearDown() override
    {
        GLOBAL_STATE = false;
        Settings::ENABLE_CUSTOM_TITLE_BAR = true;
        Settings::TIME_ANIMATION = 500;
    }

    // A window set up by the chrome and shown at its form size.
    std::unique_ptr<ChromeWindow> shownWindow()
    {
        // The chrome is set up before show() because changing the window flags of a visible widget
        // hides it.
        auto window = std::make_unique<ChromeWindow>();
        UIFunctions::uiDefinitions(*window);
        window->show();
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }
};

// Delivers the event straight to the target before returning, so its direct effects can be checked
// on the next line. The local and global positions are given separately and need not agree: title
// drags are checked through the global one, grip drags through the local one.
void sendMouse(QWidget* target, QEvent::Type type, QPoint local, QPoint global, Qt::MouseButtons buttons)
{
    // In Qt a move event has no button that caused it; the buttons held down are passed in the
    // separate mask.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Waits until the latest side-box animation has run to its end, then lets
// the layout follow the boxes' last minimum width.
void waitForBoxes(MainWindow& window)
{
    // Returns at once when no animation was ever started. After ten seconds it gives up without
    // reporting anything, so it is the caller's width checks that fail.
    QElapsedTimer clock;
    clock.start();
    while (window.group && window.group->state() != QAbstractAnimation::Stopped && clock.elapsed() < 10000)
        QTest::qWait(20);
    QTest::qWait(30);
}

// Waits up to `ms` for `condition`.
template <typename Condition>
bool waitFor(Condition condition, int ms = 5000)
{
    // Keeps the event loop running between polls, so timers and animations go on. The condition is
    // evaluated again after the loop, which catches a change during the last wait; it should
    // therefore have no side effects.
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms)
        QTest::qWait(10);
    return condition();
}

}  // namespace

TEST_F(WindowChromeTest, DefinitionsMakeAFramelessWindowWithGripsShadowAndSizeGrip)
{
    ChromeWindow window;
    UIFunctions::uiDefinitions(window);
    Ui_MainWindow& ui = *window.ui;
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    for (CustomGrip* grip : {window.left_grip, window.right_grip, window.top_grip, window.bottom_grip}) {
        ASSERT_NE(grip, nullptr);
        EXPECT_EQ(grip->parentWidget(), &window);
    }
    ASSERT_NE(window.shadow, nullptr);
    EXPECT_EQ(ui.bgApp->graphicsEffect(), window.shadow);
    EXPECT_EQ(window.shadow->blurRadius(), 17);
    EXPECT_EQ(window.shadow->offset(), QPointF(0, 0));
    EXPECT_EQ(window.shadow->color(), QColor(0, 0, 0, 150));
    ASSERT_NE(window.sizegrip, nullptr);
    EXPECT_EQ(window.sizegrip->parentWidget(), ui.frame_size_grip);
    EXPECT_EQ(window.sizegrip->styleSheet(), QStringLiteral("width: 20px; height: 20px; margin 0px; padding: 0px;"));

    // The grips are 10 thick, so the right one starts at 1290 - 10 = 1280 and the bottom one at
    // 783 - 10 = 773. The side grips begin at y = 10, below the top one, and take the window's
    // full height.
    window.resize(1290, 783);
    EXPECT_EQ(window.right_grip->geometry(), QRect(1280, 10, 10, 783));
    EXPECT_EQ(window.bottom_grip->geometry(), QRect(0, 773, 1290, 10));
    EXPECT_EQ(window.left_grip->geometry(), QRect(0, 10, 10, 783));
    EXPECT_EQ(window.top_grip->geometry(), QRect(0, 0, 1290, 10));
}

TEST_F(WindowChromeTest, ButtonAndDoubleClickMaximiseAndRestore)
{
    auto window = shownWindow();
    Ui_MainWindow& ui = *window->ui;
    // Kept to compare with the size after the restore.
    const QSize normal = window->size();

    QTest::mouseClick(ui.maximizeRestoreAppBtn, Qt::LeftButton);
    EXPECT_TRUE(GLOBAL_STATE);
    EXPECT_EQ(ui.appMargins->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(ui.maximizeRestoreAppBtn->toolTip(), QStringLiteral("Restore"));
    EXPECT_TRUE(ui.frame_size_grip->isHidden());
    for (CustomGrip* grip : {window->left_grip, window->right_grip, window->top_grip, window->bottom_grip})
        EXPECT_TRUE(grip->isHidden());

    QTest::mouseClick(ui.maximizeRestoreAppBtn, Qt::LeftButton);
    EXPECT_FALSE(GLOBAL_STATE);
    EXPECT_EQ(ui.appMargins->contentsMargins(), QMargins(10, 10, 10, 10));
    EXPECT_EQ(ui.maximizeRestoreAppBtn->toolTip(), QStringLiteral("Maximize"));
    EXPECT_FALSE(ui.frame_size_grip->isHidden());
    EXPECT_FALSE(window->bottom_grip->isHidden());
    EXPECT_EQ(window->size(), normal + QSize(1, 1));  // every restore adds a pixel each way

    // A double click on a title widget toggles 250 ms later; two quick ones toggle twice.
    QElapsedTimer clock;
    clock.start();
    sendMouse(ui.titleRightInfo, QEvent::MouseButtonDblClick, {5, 5}, {50, 50}, Qt::LeftButton);
    QTest::qWait(100);
    // On a busy machine the 100 ms wait may last past the 250 ms delay, and the toggle may rightly
    // have happened. The check is made only while it is surely still too early.
    if (clock.elapsed() < 240) {
        EXPECT_FALSE(GLOBAL_STATE);
    }
    EXPECT_TRUE(waitFor([] { return GLOBAL_STATE; }));
    // The clock was started before the event was sent, so a toggle after the full delay cannot
    // measure less than 250.
    EXPECT_GE(clock.elapsed(), 250);
    sendMouse(ui.label_logo, QEvent::MouseButtonDblClick, {5, 5}, {50, 50}, Qt::LeftButton);
    sendMouse(ui.titleRightInfo_3, QEvent::MouseButtonDblClick, {5, 5}, {50, 50}, Qt::LeftButton);
    // Both delayed toggles are due well within this wait. The state goes from true to false and
    // back to true, so a double click that cancelled the other's timer would leave it false.
    QTest::qWait(600);
    EXPECT_TRUE(GLOBAL_STATE);
}

TEST_F(WindowChromeTest, DraggingTheTitleRestoresAMaximisedWindowAndMovesIt)
{
    auto window = shownWindow();
    Ui_MainWindow& ui = *window->ui;
    const QPoint start = window->pos();

    // A right-button drag of a normal window does nothing.
    window->dragPos = QPoint(100, 100);
    sendMouse(ui.label_logo, QEvent::MouseMove, {5, 5}, {130, 120}, Qt::RightButton);
    EXPECT_EQ(window->pos(), start);

    // A left-button drag moves the window by the pointer's travel since the press.
    sendMouse(ui.label_logo, QEvent::MouseMove, {5, 5}, {130, 120}, Qt::LeftButton);
    // The pointer went from (100, 100) to (130, 120), so the window moves by (30, 20).
    EXPECT_EQ(window->pos(), start + QPoint(30, 20));
    // The reference point follows the pointer; otherwise the next move would count the same travel
    // again.
    EXPECT_EQ(window->dragPos, QPoint(130, 120));

    // On a maximised window the first move restores it, a right drag moves nothing.
    UIFunctions::maximize_restore(*window);
    // If the window were not maximised here, the next event would test an ordinary drag instead of
    // the restore.
    ASSERT_TRUE(GLOBAL_STATE);
    sendMouse(ui.titleRightInfo, QEvent::MouseMove, {5, 5}, {200, 200}, Qt::RightButton);
    EXPECT_FALSE(GLOBAL_STATE);
    EXPECT_EQ(ui.appMargins->contentsMargins(), QMargins(10, 10, 10, 10));
    // Taken after the restore, as the base for the left-button drag below.
    const QPoint restored = window->pos();
    // Still the value from the last left-button drag: the right button restores the window but
    // does not touch the reference point.
    EXPECT_EQ(window->dragPos, QPoint(130, 120));

    UIFunctions::maximize_restore(*window);
    // Stands in for the press that would start the drag, since no press event is sent.
    window->dragPos = QPoint(300, 300);
    sendMouse(ui.titleRightInfo_3, QEvent::MouseMove, {5, 5}, {310, 305}, Qt::LeftButton);
    EXPECT_FALSE(GLOBAL_STATE);
    // One event both restores the window and moves it, by (310, 305) - (300, 300) = (10, 5). The
    // sum relies on both restores returning to the same place.
    EXPECT_EQ(window->pos(), restored + QPoint(10, 5));
}

TEST_F(WindowChromeTest, WithoutTheCustomTitleBarTheSystemFrameStays)
{
    // Set before uiDefinitions, which chooses between the two set-ups by this value.
    Settings::ENABLE_CUSTOM_TITLE_BAR = false;
    ChromeWindow window;
    UIFunctions::uiDefinitions(window);
    Ui_MainWindow& ui = *window.ui;
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window.left_grip, nullptr);
    EXPECT_EQ(ui.appMargins->contentsMargins(), QMargins(0, 0, 0, 0));
    for (QWidget* hidden : {static_cast<QWidget*>(ui.minimizeAppBtn), static_cast<QWidget*>(ui.maximizeRestoreAppBtn),
                            static_cast<QWidget*>(ui.closeAppBtn), static_cast<QWidget*>(ui.frame_size_grip)})
        EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
    UIFunctions::resize_grips(window);  // nothing to place, nothing to crash

    sendMouse(ui.titleRightInfo, QEvent::MouseButtonDblClick, {5, 5}, {50, 50}, Qt::LeftButton);
    // The toggle is delayed, so it needs a running event loop even though the window is never
    // shown.
    EXPECT_TRUE(waitFor([] { return GLOBAL_STATE; }));
    UIFunctions::maximize_restore(window);
    // Restoring sets the margins to 10 whatever the set-up left, which was 0 here.
    EXPECT_EQ(ui.appMargins->contentsMargins(), QMargins(10, 10, 10, 10));
}

TEST_F(WindowChromeTest, SideBoxesSlideOpenAndShutAndShutEachOther)
{
    // Set before the first toggle, because each toggle takes the duration for the animation it
    // builds. The check for 500 below depends on it.
    Settings::TIME_ANIMATION = 500;
    auto window = shownWindow();
    Ui_MainWindow& ui = *window->ui;
    EXPECT_EQ(window->group, nullptr);

    // false changes nothing
    UIFunctions::toggleRightBox(*window, false);
    UIFunctions::toggleLeftBox(*window, false);
    EXPECT_EQ(window->group, nullptr);

    UIFunctions::toggleRightBox(*window, true);
    ASSERT_NE(window->group, nullptr);
    EXPECT_EQ(window->right_box->duration(), 500);
    EXPECT_EQ(window->right_box->easingCurve().type(), QEasingCurve::InOutQuart);
    EXPECT_EQ(window->right_box->propertyName(), QByteArray("minimumWidth"));
    // The highlight is there as soon as the toggle returns, before the box has finished sliding.
    EXPECT_EQ(ui.settingsTopBtn->styleSheet(), QStringLiteral("background-color: #495474;"));
    waitForBoxes(*window);
    EXPECT_EQ(ui.extraRightBox->minimumWidth(), 240);
    // Only the minimum width is animated. The maximum stays 0, but Qt lets the minimum win when
    // the two conflict, so the box still reaches 240.
    EXPECT_EQ(ui.extraRightBox->maximumWidth(), 0);
    EXPECT_EQ(ui.extraRightBox->width(), 240);
    EXPECT_EQ(ui.extraLeftBox->width(), 0);

    // The left toggle opens the left box, shuts the right one and keeps the highlight.
    Settings::TIME_ANIMATION = 150;
    UIFunctions::toggleLeftBox(*window, true);
    waitForBoxes(*window);
    EXPECT_EQ(ui.extraLeftBox->width(), 240);
    EXPECT_EQ(ui.extraRightBox->width(), 0);
    EXPECT_EQ(ui.settingsTopBtn->styleSheet(), QStringLiteral("background-color: #495474;"));

    // The right box opens again (a second copy of the highlight), then one toggle clears both.
    UIFunctions::toggleRightBox(*window, true);
    waitForBoxes(*window);
    EXPECT_EQ(ui.extraRightBox->width(), 240);
    EXPECT_EQ(ui.extraLeftBox->width(), 0);
    // Opening appends the highlight to the style sheet that is there. The left toggle shut the
    // right box without removing it, so the text now stands twice.
    EXPECT_EQ(ui.settingsTopBtn->styleSheet(), QStringLiteral("background-color: #495474;background-color: #495474;"));
    UIFunctions::toggleRightBox(*window, true);
    waitForBoxes(*window);
    EXPECT_EQ(ui.extraRightBox->width(), 0);
    EXPECT_TRUE(ui.settingsTopBtn->styleSheet().isEmpty());
}

TEST_F(WindowChromeTest, AToggleDuringTheAnimationShutsTheBoxFromWhereItStands)
{
    // A slow opening, so that the second toggle surely finds the box part-way.
    Settings::TIME_ANIMATION = 3000;
    auto window = shownWindow();
    Ui_MainWindow& ui = *window->ui;
    UIFunctions::toggleRightBox(*window, true);
    ASSERT_TRUE(waitFor([&] { return ui.extraRightBox->width() > 0; }));
    // No events are processed between this read and the second toggle, so the animation cannot
    // advance and the start value must match exactly.
    const int partWay = ui.extraRightBox->width();
    // At 240 the opening would be over and the test would no longer cover a toggle part-way.
    ASSERT_LT(partWay, 240);
    // Applies to the closing animation only; the one already running keeps its 3000 ms.
    Settings::TIME_ANIMATION = 150;
    UIFunctions::toggleRightBox(*window, true);
    EXPECT_EQ(window->right_box->startValue().toInt(), partWay);
    // A box that is part-way open counts as open, so the toggle heads for 0 instead of carrying on
    // to 240.
    EXPECT_EQ(window->right_box->endValue().toInt(), 0);
    EXPECT_TRUE(ui.settingsTopBtn->styleSheet().isEmpty());
    waitForBoxes(*window);
    EXPECT_EQ(ui.extraRightBox->width(), 0);
}

TEST_F(WindowChromeTest, GripsResizeTheWindowWithinItsMinimumSize)
{
    auto window = shownWindow();
    window->resize(1290, 783);
    const QRect before = window->geometry();
    const Widgets& bottom = window->bottom_grip->frames();
    // A position 2000 above the edge asks for far less than the allowed height, so the result must
    // stop at the minimum. The top-left corner staying put shows that this grip changes the height
    // alone.
    sendMouse(bottom.bottom_edge, QEvent::MouseMove, {5, -2000}, {5, 0}, Qt::LeftButton);
    EXPECT_EQ(window->height(), window->minimumHeight());
    EXPECT_EQ(window->geometry().topLeft(), before.topLeft());
    const Widgets& right = window->right_grip->frames();
    // The local x of 40 is what widens the window, from 1290 to 1330; the global x is 0 and has no
    // part in it.
    sendMouse(right.rightgrip, QEvent::MouseMove, {40, 5}, {0, 5}, Qt::LeftButton);
    EXPECT_EQ(window->width(), 1290 + 40);
    // The grips follow the new size.
    EXPECT_EQ(window->right_grip->geometry(), QRect(window->width() - 10, 10, 10, window->height()));
}

TEST_F(WindowChromeTest, DarkStyleSheetAppliedAndRemoved)
{
    auto window = shownWindow();
    Ui_MainWindow& ui = *window->ui;
    UIFunctions::theme(*window, false);
    EXPECT_TRUE(ui.styleSheet->styleSheet().isEmpty());

    UIFunctions::theme(*window, true);
    EXPECT_EQ(ui.styleSheet->styleSheet(), QString::fromUtf8(DARK_CSS));
    // Lets pending style and layout work finish before the bar is rendered into an image.
    QApplication::processEvents();
    // The title bar's left margin shows the bar's own background.
    const QImage dark = ui.contentTopBg->grab().toImage();
    EXPECT_EQ(dark.pixelColor(3, 28), QColor(33, 37, 43));

    // Cleared on the widget itself rather than through theme(), so that the same pixel can be
    // compared without the dark sheet.
    ui.styleSheet->setStyleSheet(QString());
    QApplication::processEvents();
    const QImage plain = ui.contentTopBg->grab().toImage();
    EXPECT_NE(plain.pixelColor(3, 28), QColor(33, 37, 43));
}

TEST_F(WindowChromeTest, MenuSelectionTexts)
{
    const QString selected = Settings::MENU_SELECTED_STYLESHEET;
    // Selecting appends the marker style to the given text, so an empty text yields the marker
    // alone.
    EXPECT_EQ(UIFunctions::selectMenu(QString()), selected);
    EXPECT_EQ(UIFunctions::deselectMenu(QStringLiteral("color: red;")), QStringLiteral("color: red;"));
    // Every copy of the marker is removed, not just the first, which matters where repeated
    // selection has added it more than once.
    EXPECT_EQ(UIFunctions::deselectMenu(QStringLiteral("a") + selected + selected), QStringLiteral("a"));

    ChromeWindow window;
    Ui_MainWindow& ui = *window.ui;
    ui.title_tool->setStyleSheet(QStringLiteral("a") + selected + selected);
    // The widget with the given object name is left as it is, so title_tool keeps both copies
    // here. Any other name, as in the second call, strips them from it.
    UIFunctions::resetStyle(window, QStringLiteral("title_tool"));
    EXPECT_EQ(ui.title_tool->styleSheet(), QStringLiteral("a") + selected + selected);
    UIFunctions::resetStyle(window, QStringLiteral("another"));
    EXPECT_EQ(ui.title_tool->styleSheet(), QStringLiteral("a"));
}
