/*
 * Checks the countdown confirmation, the loading windows and the splash screen, mostly through
 * their public widgets and without a person to click. Boxes that block in exec() are answered by a
 * zero-delay timer queued beforehand, which fires once the box runs its own event loop. Countdown
 * tests either call the tick by hand, with a timer interval too long to interfere, or let a short
 * real timer run. The theme test also grabs pictures of the boxes and measures their brightness,
 * since the theme is only visible in the pixels.
 */
#include "modules/libs/ui/message_box.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/libs/ui/utils_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplashScreen>
#include <QTest>
#include <QTimer>

#include "fluent/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// One starting count: the Yes button's text before any tick, and how many ticks it takes to enable
// the button.
struct TickRow {
    const char* name;
    int count;
    const char* at_construction;
    int ticks_until_unlocked;
};

// Ticks are driven by hand here; the real timer gets its own test below.
TEST(DelayedMessageBox, CountsDownThenUnlocksYes)
{
    // A count of 5 reads Yes(5), then Yes(4) to Yes(1) over four ticks, and the fifth tick unlocks
    // it. Zero and negative counts are shown as given but unlock on the first tick, so a bad count
    // cannot lock the button for good.
    const TickRow rows[] = {
        {"default", 5, "Yes(5)", 5},
        {"one", 1, "Yes(1)", 1},
        {"zero", 0, "Yes(0)", 1},
        {"negative", -2, "Yes(-2)", 1},
    };
    for (const TickRow& row : rows) {
        SCOPED_TRACE(row.name);
        // An interval of 60000 ms keeps the box's own timer from ticking while the test drives it.
        DelayedMessageBox box(nullptr, QStringLiteral("您确定要删除吗?"), QStringLiteral("删除"), row.count, 60000);
        EXPECT_EQ(box.windowTitle(), QStringLiteral("删除"));
        EXPECT_EQ(box.text(), QStringLiteral("您确定要删除吗?"));
        EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box.yes_button, box.button(QMessageBox::Yes));
        EXPECT_EQ(box.yes_button->text(), QString::fromUtf8(row.at_construction));
        EXPECT_FALSE(box.yes_button->isEnabled());
        EXPECT_TRUE(box.button(QMessageBox::No)->isEnabled());
        // Checks each tick before the last; rows that unlock on the first tick skip this loop.
        for (int tick = 1; tick < row.ticks_until_unlocked; ++tick) {
            box.enable_yes_button();
            EXPECT_EQ(box.yes_button->text(), QStringLiteral("Yes(%1)").arg(row.count - tick));
            EXPECT_FALSE(box.yes_button->isEnabled());
        }
        box.enable_yes_button();
        EXPECT_EQ(box.yes_button->text(), QStringLiteral("Yes"));
        EXPECT_TRUE(box.yes_button->isEnabled());
    }
}

TEST(DelayedMessageBox, DefaultsAndRealTimer)
{
    DelayedMessageBox defaults;
    EXPECT_EQ(defaults.windowTitle(), QStringLiteral("提示"));
    EXPECT_EQ(defaults.yes_button->text(), QStringLiteral("Yes(5)"));

    // Counting starts at construction, even if the box is shown later.
    DelayedMessageBox box(nullptr, QStringLiteral("?"), QStringLiteral("删除"), 3, 20);
    // Runs the event loop until the button unlocks. Three ticks of 20 ms take about 60 ms, so the
    // limit of 5 s only matters on failure.
    QTRY_VERIFY_WITH_TIMEOUT(box.yes_button->isEnabled(), 5000);
    EXPECT_EQ(box.yes_button->text(), QStringLiteral("Yes"));
    // The timer must stop once Yes is unlocked, or later ticks would go on changing a finished
    // box.
    auto* timer = box.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
}

TEST(DelayedMessageBox, OnlyUnlockedYesConfirms)
{
    {
        // Pressing the locked Yes does nothing; No ends the question with a refusal.
        DelayedMessageBox box(nullptr, QStringLiteral("?"), QStringLiteral("删除"), 5, 60000);
        // Queued before exec(), which does not return until the box is answered. Were the lock not
        // holding, the first click would end the box with Yes and the check below would fail.
        QTimer::singleShot(0, &box, [&box] {
            box.yes_button->click();
            box.button(QMessageBox::No)->click();
        });
        EXPECT_NE(box.exec(), QMessageBox::Yes);
    }
    {
        // With a count of 1, a single tick by hand is enough to unlock Yes.
        DelayedMessageBox box(nullptr, QStringLiteral("?"), QStringLiteral("删除"), 1, 60000);
        QTimer::singleShot(0, &box, [&box] {
            box.enable_yes_button();
            box.yes_button->click();
        });
        EXPECT_EQ(box.exec(), QMessageBox::Yes);
    }
}

// A window's picture, saved for a person to look at as
// <build>/test_artifacts/<name>.png: its mean lightness (0-255) and how much
// lighter its outermost pixels are than the ones just inside (its edge).
struct Shot {
    // Stays -1 when no picture was measured, which a real mean can never be.
    int lightness = -1;
    int edge = 0;
};
// Renders the widget itself rather than copying the screen, so windows lying over it do not
// matter. The file is saved before the size check, so even a picture too small to measure can be
// looked at.
Shot shot_of(QWidget& w, const QString& name)
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QImage shot = w.grab().toImage();
    shot.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    // The edge is measured 3 px in from each side, which needs some room; a smaller picture gives
    // the unmeasured Shot.
    if (shot.width() < 8 || shot.height() < 8)
        return {};
    // 64 bits, because at up to 255 per pixel an int could overflow beyond about 8.4 million
    // pixels.
    qint64 sum = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            sum += QColor(shot.pixel(x, y)).lightness();
    // The four sides' middles, each against the pixel 3 px further in.
    const int w2 = shot.width() / 2, h2 = shot.height() / 2, r = shot.width() - 1, b = shot.height() - 1;
    const auto lightness = [&](int x, int y) { return QColor(shot.pixel(x, y)).lightness(); };
    // The smallest of the four differences counts, so one side without a lighter edge is enough to
    // fail: 60, 60, 60 and 5 give 5.
    const int edge = std::min({lightness(0, h2) - lightness(3, h2), lightness(r, h2) - lightness(r - 3, h2),
                               lightness(w2, 0) - lightness(w2, 3), lightness(w2, b) - lightness(w2, b - 3)});
    return {int(sum / (qint64(shot.width()) * shot.height())), edge};
}

// The confirmation and the replaceable boxes stand over the dark main
// window: with the dark theme they are dark too (not the platform's light
// grey), with the light theme light. A dark box has the colour of the
// window under it, so a lighter edge shows where it ends.
TEST(DelayedMessageBox, BoxesFollowTheTheme)
{
    // The theme outlives this test, so the one found here is put back at the end.
    const Theme before = currentTheme();
    for (const auto& [suffix, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        const bool dark = theme == Theme::DARK;
        DelayedMessageBox box(nullptr, QStringLiteral("您确定要删除吗?"), QStringLiteral("删除"), 5, 60000);
        box.show();
        // Lets the pending show and style events run before the picture is taken.
        QCoreApplication::processEvents();
        const Shot confirm = shot_of(box, QStringLiteral("message_box_confirm_") + QLatin1String(suffix));
        EXPECT_TRUE(dark ? confirm.lightness < 90 : confirm.lightness > 170) << suffix << " " << confirm.lightness;
        if (dark)
            EXPECT_GE(confirm.edge, 40) << "the confirmation's edge";
        box.hide();

        Shot question;
        // ui_dialogs::question() blocks until answered, so this has to be queued first. It finds
        // the open box as the active modal widget, takes its picture while it is still shown, then
        // presses No to let the call return.
        QTimer::singleShot(0, [&] {
            auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!shown)
                return;
            question = shot_of(*shown, QStringLiteral("message_box_question_") + QLatin1String(suffix));
            shown->button(QMessageBox::No)->click();
        });
        EXPECT_EQ(ui_dialogs::question(nullptr, QStringLiteral("提示"), QStringLiteral("是否切换到新的文件夹？")),
                  QMessageBox::No);
        // The lower bound matters for dark: the unmeasured -1 is also below 90 and would pass as a
        // dark box.
        EXPECT_TRUE(dark ? question.lightness >= 0 && question.lightness < 90 : question.lightness > 170)
            << suffix << " " << question.lightness;
        if (dark)
            EXPECT_GE(question.edge, 40) << "the question box's edge";
    }
    setTheme(before);
}

TEST(MessageBoxWindow, FramelessTopmostLoadingCard)
{
    // The constructor shows the window; there is no show() call here.
    MessageBoxWindow window;
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isModal());
    EXPECT_EQ(window.label()->text(), QStringLiteral("加载中...")); // not the form's "加载中"
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));

    // The form's widget tree, by the names other code addresses.
    EXPECT_EQ(window.objectName(), QStringLiteral("QMessageBox"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Form"));
    EXPECT_EQ(window.font().pointSize(), 15);
    EXPECT_TRUE(window.styleSheet().contains(QStringLiteral("border-radius: 15px;")));
    auto* frame = window.findChild<QFrame*>(QStringLiteral("frame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameShape(), QFrame::StyledPanel);
    EXPECT_NE(window.findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout")), nullptr);
    EXPECT_NE(frame->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2")), nullptr);
    QLabel* label = frame->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_EQ(label, window.label());
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->font().pointSize(), 14);
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
}

// A QWidget given a parent is normally embedded in it and hidden until shown; this one must stay a
// separate, visible window. The parent owns it and deletes it at the end of the test.
TEST(MessageBoxWindow, StaysAWindowOfItsOwnUnderAParent)
{
    QWidget parent;
    parent.show();
    auto* window = new MessageBoxWindow(QStringLiteral("正在导出"), &parent);
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->label()->text(), QStringLiteral("正在导出"));
}

// Unlike MessageBoxWindow, this one blocks input to other windows and waits for its caller to show
// it.
TEST(LoadingDialog, ModalAndHiddenUntilShown)
{
    LoadingDialog dialog;
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("加载中"));
    auto* label = dialog.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("模型加载中，请稍候..."));
}

TEST(SplashShow, ShowsLogoAndMessage)
{
    // Nothing is returned, so the splash is looked up among the application's top-level windows.
    // Hidden ones are passed over.
    splash_show();
    QSplashScreen* splash = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* candidate = qobject_cast<QSplashScreen*>(widget); candidate && candidate->isVisible()) {
            splash = candidate;
        }
    }
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->message(), QStringLiteral("加载中..."));
    EXPECT_EQ(splash->font().pixelSize(), 20);
    const QPixmap logo = splash->pixmap();
    EXPECT_FALSE(logo.isNull());
    // Bounds the longer side, so a logo of either orientation fits within 150 by 150.
    EXPECT_LE(std::max(logo.width(), logo.height()), 150);
    splash->close(); // deletes itself
}

} // namespace
