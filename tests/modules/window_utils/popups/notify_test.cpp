// The notification card: its form, where it slides, and its timings — the
// slide in, the time-out, holding while focused, the close button, a new
// notice over an old one.

#include "modules/window_utils/popups/window_notify.h"

#include "fluent/theme.h"
#include "screen_checks.h"

#include <QElapsedTimer>
#include <QEnterEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Time-outs short enough for a test but above the 1000 ms slide.
constexpr int kTimeout = 1600;

void enter(WindowNotify& card)
{
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), card.mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(&card, &event);
}

void leave(WindowNotify& card)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&card, &event);
}

// The card as the active window, so that the focus it takes on entering is
// its own.
void activate(WindowNotify& card)
{
    card.activateWindow();
    QApplication::setActiveWindow(&card);
}

TEST(WindowNotifyTest, FormAndPlacement)
{
    WindowNotify card(QStringLiteral("标题"), QStringLiteral("内容"));
    EXPECT_EQ(card.objectName(), QStringLiteral("NotifyForm"));
    EXPECT_EQ(card.size(), QSize(300, 200));
    EXPECT_EQ(card.windowTitle(), QStringLiteral("消息提示"));
    EXPECT_EQ(card.title(), QStringLiteral("标题"));
    EXPECT_EQ(card.content(), QStringLiteral("内容"));
    EXPECT_EQ(card.timeout(), 5000);
    EXPECT_EQ(card.buttonView->text(), QStringLiteral("查 看"));
    // The cross is drawn, not a letter of a symbol font.
    EXPECT_TRUE(card.buttonClose->text().isEmpty());
    EXPECT_FALSE(card.buttonClose->icon().isNull());
    EXPECT_EQ(card.buttonClose->minimumSize(), QSize(26, 26));
    EXPECT_EQ(card.buttonClose->maximumSize(), QSize(26, 26));
    EXPECT_TRUE(card.labelContent->wordWrap());
    const Qt::WindowFlags flags = card.windowFlags();
    for (Qt::WindowType flag : {Qt::Tool, Qt::X11BypassWindowManagerHint, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint})
        EXPECT_TRUE(flags.testFlag(flag)) << int(flag);
    EXPECT_FALSE(card.testAttribute(Qt::WA_DeleteOnClose));

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect full = screen->geometry();
    const QRect available = screen->availableGeometry();
    EXPECT_EQ(card._startPos, QPoint(full.width() - 305, full.height()));
    EXPECT_EQ(card._endPos, QPoint(full.width() - 305, available.height() - 205));
    EXPECT_FALSE(card.isVisible());
    EXPECT_EQ(card.pos(), card._startPos);

    // Empty texts keep what is there; a name from outside shows as typed.
    card.setTitle(QString()).setContent(QStringLiteral("<b>a</b>"));
    EXPECT_EQ(card.title(), QStringLiteral("标题"));
    EXPECT_EQ(card.labelContent->textFormat(), Qt::PlainText);
}

TEST(WindowNotifyTest, SlidesInRestsAndSlidesOutOnce)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);
    QElapsedTimer clock;
    clock.start();
    card.show_notice(QStringLiteral("提醒"), QStringLiteral("请更新图库"), kTimeout);
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(card.title(), QStringLiteral("提醒"));
    EXPECT_EQ(card.timeout(), kTimeout);
    EXPECT_EQ(card.animation->endValue().toPoint(), card._endPos);

    QTRY_COMPARE_WITH_TIMEOUT(card.pos(), card._endPos, 2000);
    EXPECT_TRUE(card.isShow);
    EXPECT_TRUE(card.isVisible());
    ASSERT_TRUE(closed.wait(6000));
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(elapsed, kTimeout + 900);
    EXPECT_LE(elapsed, kTimeout + 3000);
    EXPECT_FALSE(card.isVisible());
    EXPECT_FALSE(card._timer->isActive());
    EXPECT_EQ(card.pos(), card._startPos);
    QTest::qWait(kTimeout + 300);
    EXPECT_EQ(closed.count(), 1);

    // The same card shows the next notice; empty texts keep the old ones and
    // the time-out goes back to 5000 ms.
    card.show_notice();
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(card.title(), QStringLiteral("提醒"));
    EXPECT_EQ(card.timeout(), 5000);
    card.show_notice(QString(), QStringLiteral("新内容"), kTimeout);
    EXPECT_EQ(card.title(), QStringLiteral("提醒"));
    EXPECT_EQ(card.content(), QStringLiteral("新内容"));
}

TEST(WindowNotifyTest, ATimeOutNoLongerThanTheSlideStillCloses)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);
    card.show_notice(QStringLiteral("t"), QStringLiteral("c"), 300);
    EXPECT_EQ(card.timeout(), 300);
    EXPECT_EQ(card._timer->interval(), WindowNotify::kShortestInterval);
    ASSERT_TRUE(closed.wait(WindowNotify::kShortestInterval + 2500));
    EXPECT_FALSE(card.isVisible());
    EXPECT_EQ(card.pos(), card._startPos);
}

TEST(WindowNotifyTest, HeldWhileFocusedThenClosesASecondAfterThePointerLeaves)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);
    card.show_notice(QStringLiteral("t"), QStringLiteral("c"), kTimeout);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    activate(card);
    enter(card);
    ASSERT_TRUE(card.hasFocus());

    // Two time-outs pass: the card stays where it is.
    QTRY_VERIFY_WITH_TIMEOUT(card._timeouted, kTimeout + 500);
    QTest::qWait(kTimeout);
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(card.pos(), card._endPos);
    EXPECT_EQ(closed.count(), 0);

    // The pointer leaves: the next close attempt (a second later, or the
    // time-out's next tick if that comes first) slides the card out.
    QElapsedTimer clock;
    leave(card);
    clock.start();
    EXPECT_FALSE(card.hasFocus());
    ASSERT_TRUE(closed.wait(5000));
    EXPECT_GE(clock.elapsed(), WindowNotify::kSlideMs - 100);
    EXPECT_LE(clock.elapsed(), 1000 + WindowNotify::kSlideMs + 1500);
    EXPECT_FALSE(card.isVisible());
}

TEST(WindowNotifyTest, ComingBackWithinTheSecondKeepsTheCard)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);
    card.show_notice(QStringLiteral("t"), QStringLiteral("c"), kTimeout);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    activate(card);
    enter(card);
    QTRY_VERIFY_WITH_TIMEOUT(card._timeouted, kTimeout + 500);
    leave(card);
    QTest::qWait(300);
    activate(card);
    enter(card);
    QTest::qWait(1200);
    EXPECT_TRUE(card.isVisible());
    EXPECT_TRUE(card.isShow);
    EXPECT_EQ(closed.count(), 0);
}

TEST(WindowNotifyTest, CloseButtonDuringTheSlideInSlidesOutFromWhereItIs)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);
    QElapsedTimer clock;
    clock.start();
    card.show_notice(QStringLiteral("t"), QStringLiteral("c"), 60000);
    QTest::qWait(400);
    QTest::mouseClick(card.buttonClose, Qt::LeftButton);
    EXPECT_FALSE(card.isShow);
    ASSERT_TRUE(closed.wait(5000));
    // Well before the minute's time-out, within about a slide of the click.
    EXPECT_LE(clock.elapsed(), 400 + 100 + 1000 + 2500);
    EXPECT_FALSE(card.isVisible());
    EXPECT_EQ(card.pos(), card._startPos);
    EXPECT_EQ(closed.count(), 1);
}

TEST(WindowNotifyTest, ViewButtonChangesNothing)
{
    WindowNotify card;
    card.show_notice(QStringLiteral("t"), QStringLiteral("c"), 60000);
    QTest::mouseClick(card.buttonView, Qt::LeftButton);
    QTest::qWait(300);
    EXPECT_TRUE(card.isVisible());
    EXPECT_TRUE(card.isShow);
    EXPECT_EQ(card.title(), QStringLiteral("t"));
    EXPECT_EQ(card.timeout(), 60000);
}

TEST(WindowNotifyTest, ANewNoticeIsNotTakenAwayByTheOldOnesCloses)
{
    WindowNotify card;
    QSignalSpy closed(&card, &WindowNotify::SignalClosed);

    // A close requested for the old notice, then a new notice at once: the
    // old request's delayed attempt is dropped.
    card.show_notice(QStringLiteral("旧"), QStringLiteral("c"), 60000);
    QTest::qWait(1100);
    QTest::mouseClick(card.buttonClose, Qt::LeftButton);
    card.show_notice(QStringLiteral("新"), QStringLiteral("c"), 60000);
    QTest::qWait(1500);
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(card.pos(), card._endPos);
    EXPECT_EQ(closed.count(), 0);

    // A new notice during the slide out: the card jumps below the screen and
    // slides in again; the interrupted slide reports nothing.
    card.closeAnimation();
    QTest::qWait(400);
    EXPECT_FALSE(card.isShow);
    card.show_notice(QStringLiteral("第三"), QString(), 60000);
    EXPECT_TRUE(card.isShow);
    QTest::qWait(1300);
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(card.pos(), card._endPos);
    EXPECT_EQ(card.title(), QStringLiteral("第三"));

    // A time-out mark from a held notice does not carry over to the next one.
    card._timeouted = true;
    card.show_notice(QStringLiteral("第四"), QString(), 60000);
    EXPECT_FALSE(card._timeouted);
}

TEST(WindowNotifyTest, Screenshots)
{
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        WindowNotify card;
        card.show_notice(QStringLiteral("图库更新提醒"),
                         QStringLiteral("有 3 个文件夹自上次扫描后发生了变化，建议更新图库，以便搜索到新加入的图片。"), 60000);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
        QTRY_COMPARE_WITH_TIMEOUT(card.pos(), card._endPos, 2000);
        const QImage shot = screen::save_shot(card, QStringLiteral("popups_notify_%1").arg(QLatin1String(name)));
        // A light card under its green title bar, in either kit theme; the
        // message wraps inside the card, nothing cut.
        EXPECT_TRUE(screen::has_background(shot, false, screen::area_in(*card.widgetBottom, card)));
        EXPECT_TRUE(screen::texts_fit(card));
        EXPECT_TRUE(screen::shown_apart(card, {card.widgetTitle, card.labelContent, card.widgetBottom}));
        EXPECT_TRUE(screen::shown_apart(card, {card.labelTitle, card.buttonClose}));
    }
    setTheme(Theme::LIGHT);
}

} // namespace
