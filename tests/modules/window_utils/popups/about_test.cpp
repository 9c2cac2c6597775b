// The about box: its form, the version line, its fixed size and frame, and
// dragging it by the mouse.

#include "modules/window_utils/popups/window_about.h"

#include "fluent/theme.h"
#include "screen_checks.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(AboutWindowTest, ShowsTheRunningVersionInAFixedFramelessBox)
{
    struct Case {
        QString version;
        QString line;
    };
    for (const Case& c : {Case{QStringLiteral("3.0.0"), QStringLiteral("版本号 V3.0.0")},
                          Case{QString(), QStringLiteral("版本号 V")},
                          Case{QStringLiteral("<b>4</b>"), QStringLiteral("版本号 V<b>4</b>")}}) {
        AboutWindow about(c.version);
        EXPECT_EQ(about.version->text(), c.line);
        EXPECT_EQ(about.version->textFormat(), Qt::PlainText);
        EXPECT_EQ(about.minimumSize(), QSize(428, 315));
        EXPECT_EQ(about.maximumSize(), QSize(428, 315));
        // Frameless alone: without a parent Qt makes it a plain window, not a dialog.
        EXPECT_EQ(about.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    }
    AboutWindow about(QStringLiteral("3.0.0"));
    EXPECT_EQ(about.objectName(), QStringLiteral("About"));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于"));
    EXPECT_EQ(about.label_3->text(), QStringLiteral("关于"));
    EXPECT_FALSE(about.label_4->text().isEmpty());
    EXPECT_EQ(about.pushButton->iconSize(), QSize(20, 20));
    EXPECT_FALSE(about.pushButton->icon().isNull());
    ASSERT_NE(about.label->pixmap().isNull(), true);
    EXPECT_LE(about.label->maximumWidth(), 100);
    EXPECT_EQ(about.frame_4->maximumHeight(), 50);

    // A named root keeps its name.
    QDialog named;
    named.setObjectName(QStringLiteral("mine"));
    Ui_About form;
    form.setupUi(&named);
    EXPECT_EQ(named.objectName(), QStringLiteral("mine"));
    EXPECT_EQ(form.version->text(), QStringLiteral("版本号 V2.1.1"));
}

TEST(AboutWindowTest, CloseButtonHidesTheBoxWithoutStartingADrag)
{
    AboutWindow about(QStringLiteral("3.0.0"));
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    QTest::mouseClick(about.pushButton, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_FALSE(about.drag.m_flag);
    EXPECT_FALSE(about.drag.m_Position.has_value());
}

TEST(AboutWindowTest, DraggingMovesByThePointersDisplacement)
{
    AboutWindow about(QStringLiteral("3.0.0"));
    about.move(100, 100);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    const QPoint start = about.pos();
    QWidget* surface = about.frame_3;  // takes no press of its own
    const QPoint grab(20, 20);

    // A move before any press, and a right-button drag, leave it in place.
    QMouseEvent idle(QEvent::MouseMove, QPointF(grab), surface->mapToGlobal(QPointF(grab)) + QPointF(30, 30),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &idle);
    EXPECT_EQ(about.pos(), start);
    QTest::mousePress(surface, Qt::RightButton, {}, grab);
    QMouseEvent right_move(QEvent::MouseMove, QPointF(grab), surface->mapToGlobal(QPointF(grab)) + QPointF(30, 30),
                           Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &right_move);
    QTest::mouseRelease(surface, Qt::RightButton, {}, grab);
    EXPECT_EQ(about.pos(), start);

    // A left drag: the grabbed point follows the pointer.
    QTest::mousePress(surface, Qt::LeftButton, {}, grab);
    EXPECT_TRUE(about.drag.m_flag);
    const QPointF global = surface->mapToGlobal(QPointF(grab));
    QMouseEvent left_move(QEvent::MouseMove, QPointF(grab), global + QPointF(37, -12), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(surface, &left_move);
    EXPECT_EQ(about.pos(), start + QPoint(37, -12));

    // Releasing a second button ends the drag; later moves change nothing.
    QTest::mouseRelease(surface, Qt::RightButton, Qt::KeyboardModifiers(), grab);
    EXPECT_FALSE(about.drag.m_flag);
    const QPoint after = about.pos();
    QMouseEvent late_move(QEvent::MouseMove, QPointF(grab), global + QPointF(80, 80), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(surface, &late_move);
    EXPECT_EQ(about.pos(), after);
}

// The box keeps its own dark ground in either kit theme; the logo shows, and
// the title, close button, logo, version and copyright lines stand apart,
// each text whole.
TEST(AboutWindowTest, Screenshots)
{
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        SCOPED_TRACE(name);
        setTheme(theme);
        AboutWindow about(QStringLiteral("3.0.0"));
        about.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
        const QImage shot = screen::save_shot(about, QStringLiteral("popups_about_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_background(shot, true));
        EXPECT_TRUE(screen::has_detail(shot, screen::area_in(*about.label, about))) << "the logo";
        EXPECT_TRUE(screen::texts_fit(about));
        EXPECT_TRUE(screen::shown_apart(about, {about.label_3, about.pushButton, about.label, about.version, about.label_4}));
    }
    setTheme(Theme::LIGHT);
}

} // namespace
