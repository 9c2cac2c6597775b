// Edge resize grips and their frame builder, on a plain top-level widget.

#include "widgets/custom_grips/custom_grips.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Hands the strip a mouse move directly through sendEvent, which returns only once the handler has
// run, so callers can check the geometry on the next line. The widget needs no real pointer and
// need not be shown. The left button counts as held by default, which makes the move a drag.
void move(QWidget* strip, QPoint local, Qt::MouseButtons buttons = Qt::LeftButton)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(local), QPointF(strip->mapToGlobal(local)), Qt::NoButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(strip, &event);
}

// Common starting point whose numbers the later expectations build on: 500 by 400 at (100, 100),
// so right() is 599 and bottom() is 499, with 300 by 200 as the floor for shrinking.
struct Window {
    QWidget widget;
    Window()
    {
        widget.setMinimumSize(300, 200);
        widget.setGeometry(100, 100, 500, 400);
    }
};

}  // namespace

TEST(GripBuilderTest, EachOperationBuildsOnlyItsEdgeAndNamesTheForm)
{
    QWidget unnamed;
    Widgets top;
    top.top(&unnamed);
    EXPECT_EQ(unnamed.objectName(), QStringLiteral("Form"));
    // Fatal on null, because the lines below reach through the pointers that the same call fills
    // in.
    ASSERT_NE(top.container_top, nullptr);
    EXPECT_NE(top.top_layout, nullptr);
    EXPECT_EQ(top.top_edge->objectName(), QStringLiteral("top"));
    EXPECT_EQ(top.container_bottom, nullptr);
    EXPECT_EQ(top.leftgrip, nullptr);
    EXPECT_EQ(top.top_left->cursor().shape(), Qt::SizeFDiagCursor);
    EXPECT_EQ(top.top_right->cursor().shape(), Qt::SizeBDiagCursor);
    EXPECT_EQ(top.top_edge->cursor().shape(), Qt::SizeVerCursor);
    EXPECT_EQ(top.top_left->minimumSize(), QSize(10, 10));
    EXPECT_EQ(top.top_left->maximumSize(), QSize(10, 10));
    EXPECT_EQ(top.top_edge->styleSheet(), QStringLiteral("background-color: rgb(85, 255, 255);"));

    // A strip laid out at width W: corners at both ends, the edge between.
    top.container_top->setGeometry(0, 0, 200, 40);
    // The widget is never shown, so the layout has to be run by hand before the child geometries
    // mean anything.
    top.top_layout->activate();
    // A height of 40 was asked for and 10 comes out: the strip's own limit wins. Across 200
    // pixels, the two 10-pixel corners leave 180 for the edge.
    EXPECT_EQ(top.container_top->height(), 10);
    EXPECT_EQ(top.top_left->geometry(), QRect(0, 0, 10, 10));
    EXPECT_EQ(top.top_right->geometry(), QRect(190, 0, 10, 10));
    EXPECT_EQ(top.top_edge->geometry(), QRect(10, 0, 180, 10));

    QWidget named;
    named.setObjectName(QStringLiteral("kept"));
    Widgets side;
    side.left(&named);
    // The name "Form" is given only to a widget that has none; an existing name survives.
    EXPECT_EQ(named.objectName(), QStringLiteral("kept"));
    ASSERT_NE(side.leftgrip, nullptr);
    EXPECT_EQ(side.leftgrip->objectName(), QStringLiteral("left"));
    EXPECT_EQ(side.leftgrip->minimumWidth(), 10);
    EXPECT_EQ(side.leftgrip->cursor().shape(), Qt::SizeHorCursor);
    EXPECT_EQ(side.container_top, nullptr);
    EXPECT_TRUE(side.leftgrip->findChildren<QLayout*>().isEmpty());

    QWidget host;
    Widgets bottom;
    bottom.bottom(&host);
    // The diagonals are swapped against the top strip, since opposite corners of a window share
    // one resize direction.
    EXPECT_EQ(bottom.bottom_left->cursor().shape(), Qt::SizeBDiagCursor);
    EXPECT_EQ(bottom.bottom_right->cursor().shape(), Qt::SizeFDiagCursor);
    EXPECT_EQ(bottom.bottom_edge->objectName(), QStringLiteral("bottom"));
    Widgets right;
    right.right(&host);
    EXPECT_EQ(right.rightgrip->objectName(), QStringLiteral("right"));
    // This is the size the builder itself gives, with no grip around it to resize it.
    EXPECT_EQ(right.rightgrip->geometry(), QRect(0, 0, 10, 500));
}

TEST(CustomGripTest, PlacementCornersAndColours)
{
    Window w;
    CustomGrip top(&w.widget, Qt::TopEdge, true);
    CustomGrip bottom(&w.widget, Qt::BottomEdge, false);
    CustomGrip left(&w.widget, Qt::LeftEdge, true);
    CustomGrip right(&w.widget, Qt::RightEdge, true);
    EXPECT_EQ(top.geometry(), QRect(0, 0, 500, 10));
    EXPECT_EQ(bottom.geometry(), QRect(0, 390, 500, 10));
    // The side grips start 10 pixels down, below the top strip, and take the window's full height
    // of 400.
    EXPECT_EQ(left.geometry(), QRect(0, 10, 10, 400));
    EXPECT_EQ(right.geometry(), QRect(490, 10, 10, 400));
    EXPECT_EQ(top.objectName(), QStringLiteral("Form"));

    // Size grips sit in the corner squares of the top and bottom grips only.
    EXPECT_NE(top.frames().top_left->findChild<QSizeGrip*>(), nullptr);
    EXPECT_NE(bottom.frames().bottom_right->findChild<QSizeGrip*>(), nullptr);
    EXPECT_EQ(left.findChild<QSizeGrip*>(), nullptr);

    // The third constructor argument decides this: true makes the strips transparent, false keeps
    // the builder's colour.
    EXPECT_EQ(top.frames().top_edge->styleSheet(), QStringLiteral("background: transparent"));
    EXPECT_EQ(bottom.frames().bottom_edge->styleSheet(), QStringLiteral("background-color: rgb(85, 170, 0);"));

    // The outer frame follows the grip's size.
    w.widget.show();
    // Qt holds back resize events for hidden widgets, so the window must be on screen for the
    // frames to follow the resizes below at once.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.widget));
    top.resize(320, 10);
    EXPECT_EQ(top.frames().container_top->geometry(), QRect(0, 0, 320, 10));
    right.resize(10, 300);
    // The inner frame is 20 pixels shorter than its grip: 300 gives 280.
    EXPECT_EQ(right.frames().rightgrip->geometry(), QRect(0, 0, 10, 280));

    // Any other edge value: a builder and nothing else.
    CustomGrip none(&w.widget, Qt::Edge(0));
    // Zero matches none of the four edges, so no strip frames are made.
    EXPECT_TRUE(none.findChildren<QFrame*>().isEmpty());
}

TEST(CustomGripTest, DragsResizeFromTheirEdgeWithinTheMinimum)
{
    Window w;
    CustomGrip bottom(&w.widget, Qt::BottomEdge, true);
    CustomGrip right(&w.widget, Qt::RightEdge, true);
    CustomGrip top(&w.widget, Qt::TopEdge, true);
    CustomGrip left(&w.widget, Qt::LeftEdge, true);

    // The new size comes from the pointer's place in the strip.
    move(bottom.frames().bottom_edge, {20, 6});
    // The pointer's y is added to the height: 400 + 6 = 406. Each drag starts from the size the
    // previous one left.
    EXPECT_EQ(w.widget.geometry(), QRect(100, 100, 500, 406));
    move(bottom.frames().bottom_edge, {20, -1000});
    // 406 - 1000 is far below zero, so the minimum height of 200 holds, and the position stays
    // put.
    EXPECT_EQ(w.widget.geometry(), QRect(100, 100, 500, 200));
    move(right.frames().rightgrip, {-1000, 20});
    EXPECT_EQ(w.widget.geometry(), QRect(100, 100, 300, 200));
    move(right.frames().rightgrip, {50, 20});
    EXPECT_EQ(w.widget.width(), 350);

    // From the top and the left the far edge stays and the minimum gains a pixel.
    w.widget.setGeometry(100, 100, 500, 400);
    const int bottomEdge = w.widget.geometry().bottom();
    // Moving down shrinks the window from above: 400 - 1000 falls to the minimum of 200, and one
    // pixel more gives 201. With bottom() still 499, the top edge lands at 299.
    move(top.frames().top_edge, {20, 1000});
    EXPECT_EQ(w.widget.height(), 201);
    EXPECT_EQ(w.widget.geometry().bottom(), bottomEdge);
    const int rightEdge = w.widget.geometry().right();
    move(left.frames().leftgrip, {1000, 20});
    EXPECT_EQ(w.widget.width(), 301);
    EXPECT_EQ(w.widget.geometry().right(), rightEdge);
    move(left.frames().leftgrip, {-99, 20});
    EXPECT_EQ(w.widget.geometry().right(), rightEdge);
    // The extra pixel comes with growing too, not just at the minimum: 301 + 99 = 400, then 401.
    EXPECT_EQ(w.widget.width(), 301 + 99 + 1);
}
