/*
 * Checks how wheel, button and drag input changes the viewer's stack of zoom rectangles, whose
 * last entry is the area shown. The geometry helpers are tested first as plain functions with
 * exact numbers. The remaining tests send events to a shown window and compare the stack with the
 * signals sent. Within a test the stack and the signal counts carry over from step to step, so
 * inserting or moving an event changes the numbers expected after it. View positions are valid
 * only for the zoom at which they were mapped.
 */
#include "viewer_fixture.h"

#include <QPainterPath>
#include <QSignalSpy>

namespace {

// Gives each test its own shown viewer with a picture already set. Spies are created in the test
// bodies, after this setup, so signals sent while the picture is loaded are not counted.
class ViewInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view.resize(900, 600);
        view.show();
        // A fatal failure here makes GoogleTest skip the test body, so no events go to a window
        // that was never exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setImage(test_picture(1000, 800));
    }
    // Rounds to a whole view pixel, so mapping the result back gives a point near p, not always p
    // itself.
    QPoint at_scene(QPointF p) { return view.mapFromScene(p); }

    QtImageViewer view;
};

}  // namespace

TEST(ViewGeometryTest, WheelRectangles)
{
    struct Case {
        const char* name;
        QRectF top;
        QPointF pointer;
        double factor;
        QRectF expected;
    };
    const QRectF scene(0, 0, 1000, 800);
    // The point under the pointer keeps its relative place in the rectangle. For the first case
    // the left edge is 900 - 0.8 * 900 = 180 and the top is 400 - 0.8 * 400 = 80, with sides of
    // 800 and 640. The deeper level starts from that result: 900 - 0.8 * (900 - 180) = 324.
    const Case cases[] = {
        {"pointer on the picture", scene, {900, 400}, 0.8, {180, 80, 800, 640}},
        {"pointer in the right margin", scene, {1100, 400}, 0.8, {222, 80, 780, 640}},
        {"pointer at the centre", scene, {500, 400}, 0.8, {100, 80, 800, 640}},
        {"deeper level", {180, 80, 800, 640}, {900, 400}, 0.8, {324, 144, 640, 512}},
    };
    for (const Case& c : cases) {
        const QRectF r = QtImageViewer::wheel_zoom_rect(c.top, c.pointer, c.factor, scene);
        EXPECT_TRUE(rect_near(r, c.expected, 1e-9)) << c.name << ": " << rect_text(r);
    }

    // The smallest zoom rectangle: grown about its centre, kept on the picture.
    EXPECT_EQ(QtImageViewer::at_least_minimum({10, 10, 1, 2}, scene), QRectF(8.5, 9, 4, 4));
    // Growing about the centre 0.5,0.5 would start at -1.5, so the rectangle is shifted back to
    // the corner rather than cut smaller.
    EXPECT_EQ(QtImageViewer::at_least_minimum({0, 0, 1, 1}, scene), QRectF(0, 0, 4, 4));
    EXPECT_EQ(QtImageViewer::at_least_minimum({999, 799, 1, 1}, scene), QRectF(996, 796, 4, 4));
    EXPECT_EQ(QtImageViewer::at_least_minimum({5, 5, 50, 40}, scene), QRectF(5, 5, 50, 40));
    // A picture smaller than the minimum limits the result to the whole picture.
    EXPECT_EQ(QtImageViewer::at_least_minimum({0, 0, 1, 1}, {0, 0, 3, 2}), QRectF(0, 0, 3, 2));

    struct PixelCase {
        QPointF scene_pos;
        QPoint pixel;
    };
    // The expected pixels agree with taking 0.5 off and rounding ties to the even number: 10.0
    // gives 9.5 and 11.0 gives 10.5, and both become 10. The far edge still counts as inside,
    // while a position outside on either axis gives -1,-1 for both.
    const PixelCase pixels[] = {
        {{10.0, 3.7}, {10, 3}}, {{11.0, 3.7}, {10, 3}}, {{0.0, 0.0}, {0, 0}},
        {{1000.0, 800.0}, {1000, 800}}, {{-0.1, 5.0}, {-1, -1}}, {{500, 800.5}, {-1, -1}},
    };
    for (const PixelCase& p : pixels)
        EXPECT_EQ(QtImageViewer::image_position(p.scene_pos, scene), p.pixel)
            << p.scene_pos.x() << "," << p.scene_pos.y();
}

TEST_F(ViewInputTest, WheelZoomsAboutThePointerAndStepsBack)
{
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    const QPoint pos = at_scene({900, 400});
    // Taken from the rounded pixel before any zoom, so the expected rectangle below uses the same
    // point as the event handler.
    const QPointF scene_pos = view.mapToScene(pos);

    // Away from the user on an empty stack: the base view only.
    EXPECT_FALSE(send_wheel(view, pos, 120));
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(changed.count(), 0);

    EXPECT_TRUE(send_wheel(view, pos, -120));
    // The first wheel zoom on an empty stack puts the full scene rectangle underneath, so that a
    // later step back has something to return to.
    ASSERT_EQ(view.zoomStack.size(), 2);
    EXPECT_EQ(view.zoomStack[0], QRectF(0, 0, 1000, 800));
    EXPECT_TRUE(rect_near(view.zoomStack[1],
                          QtImageViewer::wheel_zoom_rect(view.sceneRect(), scene_pos, 0.8, view.sceneRect())));
    EXPECT_EQ(changed.count(), 1);

    EXPECT_TRUE(send_wheel(view, pos, 120));
    EXPECT_EQ(view.zoomStack, QList<QRectF>{QRectF(0, 0, 1000, 800)});
    EXPECT_TRUE(send_wheel(view, pos, 0, 120)) << "a sideways turn steps back too";
    // The wheel leaves the bottom rectangle in place, yet the view is still refreshed and the
    // signal sent, hence the count of three.
    EXPECT_EQ(view.zoomStack.size(), 1);
    EXPECT_EQ(changed.count(), 3);

    // Zooming in stops at a rectangle of a few picture pixels.
    for (int i = 0; i < 80; ++i)
        send_wheel(view, pos, -120);
    const QRectF smallest = view.zoomStack.last();
    EXPECT_GE(smallest.width(), QtImageViewer::kMinZoomSide - 1e-9);
    EXPECT_GE(smallest.height(), QtImageViewer::kMinZoomSide - 1e-9);
    const qsizetype depth = view.zoomStack.size();
    // At 0.8 a turn the height falls from 800 to about 3.8 after 24 turns, where the minimum of 4
    // takes over, and the width follows one turn later. Further turns give the same rectangle and
    // must not be pushed, so the depth stays far below 80.
    EXPECT_LT(depth, 40);
    send_wheel(view, pos, -120);
    EXPECT_EQ(view.zoomStack.size(), depth);
    EXPECT_TRUE(view.mapToScene(view.viewport()->rect()).boundingRect().width() > 1.0);

    // Wheel zoom switched off: every event goes to the base view.
    view.wheelZoomFactor = std::nullopt;
    const int before = changed.count();
    send_wheel(view, pos, -120);
    // A factor of exactly 1 would change nothing, so it counts as switched off just like an empty
    // optional.
    view.wheelZoomFactor = 1.0;
    send_wheel(view, pos, -120);
    EXPECT_EQ(view.zoomStack.size(), depth);
    EXPECT_EQ(changed.count(), before);
}

TEST_F(ViewInputTest, InvertedWheelFactor)
{
    // A factor below 1 swaps the two wheel directions.
    view.wheelZoomFactor = 0.8;
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    const QPoint pos = at_scene({500, 400});
    EXPECT_TRUE(send_wheel(view, pos, -120));  // steps back on an empty stack: refresh, accepted
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(send_wheel(view, pos, 120));  // zooms in
    EXPECT_EQ(view.zoomStack.size(), 2);
}

TEST_F(ViewInputTest, DoubleClicks)
{
    QSignalSpy left(&view, &QtImageViewer::leftMouseButtonDoubleClicked);
    QSignalSpy right(&view, &QtImageViewer::rightMouseButtonDoubleClicked);
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    view.zoomStack = {QRectF(100, 100, 200, 100)};
    view.updateViewer();
    const QPoint pos = at_scene({150, 150});
    send_mouse(view, QEvent::MouseButtonDblClick, pos, Qt::RightButton, Qt::RightButton);
    EXPECT_TRUE(view.zoomStack.isEmpty());
    // The spy was already listening during updateViewer, so a count of one shows that the direct
    // call sends no signal and only the double click does.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(right.count(), 0);

    // Mapped again because the double click has reset the zoom and with it the transform.
    const QPoint p2 = at_scene({120, 40});
    send_mouse(view, QEvent::MouseButtonDblClick, p2, Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(left.count(), 1);
    const QPointF expected = view.mapToScene(p2);
    EXPECT_DOUBLE_EQ(left.at(0).at(0).toDouble(), expected.x());
    EXPECT_DOUBLE_EQ(left.at(0).at(1).toDouble(), expected.y());

    // Once the button no longer zooms out, its double click is reported through the signal
    // instead.
    view.zoomOutButton = Qt::NoButton;
    send_mouse(view, QEvent::MouseButtonDblClick, p2, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(right.count(), 1);
}

TEST_F(ViewInputTest, RegionZoomAndZoomOut)
{
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    QSignalSpy released(&view, &QtImageViewer::leftMouseButtonReleased);
    const QPoint from = at_scene({200, 200});
    const QPoint to = at_scene({500, 400});
    drag(view, Qt::LeftButton, from, to);
    // A region zoom pushes just its own rectangle, unlike the first wheel zoom, which pushes two.
    ASSERT_EQ(view.zoomStack.size(), 1);
    const QRectF zoom = view.zoomStack.last();
    // The tolerance covers rounding to view pixels, each of which spans more than one scene unit
    // at this size.
    EXPECT_NEAR(zoom.left(), 200, 3);
    EXPECT_NEAR(zoom.top(), 200, 3);
    EXPECT_NEAR(zoom.right(), 500, 3);
    EXPECT_NEAR(zoom.bottom(), 400, 3);
    EXPECT_EQ(changed.count(), 1);
    // A release that completes a zoom is not also reported as a click.
    EXPECT_EQ(released.count(), 0);
    EXPECT_EQ(view.dragMode(), QGraphicsView::NoDrag);
    EXPECT_TRUE(view.scene->selectionArea().isEmpty());

    // Too little travel one way: no zoom, a click release instead.
    drag(view, Qt::LeftButton, QPoint(100, 100), QPoint(140, 103));
    EXPECT_EQ(view.zoomStack.size(), 1);
    EXPECT_EQ(released.count(), 1);

    // The right button steps back; on an empty stack it does nothing.
    send_mouse(view, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
    send_mouse(view, QEvent::MouseButtonRelease, QPoint(10, 10), Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(changed.count(), 2);
    send_mouse(view, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(changed.count(), 2);

    // A band around the whole picture is no zoom.
    drag(view, Qt::LeftButton, QPoint(1, 1), QPoint(898, 598));
    EXPECT_TRUE(view.zoomStack.isEmpty());
}

TEST_F(ViewInputTest, RepeatedRegionZoomStopsAtTheSmallestRectangle)
{
    // A band 40 pixels high covers about 53 scene units on the first drag and about 3.6 on the
    // second, which is raised to 4. Later drags therefore find the smallest rectangle already on
    // the stack.
    for (int i = 0; i < 30; ++i)
        drag(view, Qt::LeftButton, QPoint(430, 280), QPoint(470, 320));
    ASSERT_FALSE(view.zoomStack.isEmpty());
    for (const QRectF& r : std::as_const(view.zoomStack)) {
        EXPECT_GE(r.width(), QtImageViewer::kMinZoomSide - 1e-9) << rect_text(r);
        EXPECT_GE(r.height(), QtImageViewer::kMinZoomSide - 1e-9) << rect_text(r);
    }
    EXPECT_LT(view.zoomStack.size(), 30) << "once at the smallest rectangle a drag adds no level";
    const QRectF shown = view.mapToScene(view.viewport()->rect()).boundingRect();
    EXPECT_GE(shown.height(), QtImageViewer::kMinZoomSide - 0.5) << rect_text(shown);
}

TEST_F(ViewInputTest, PanMovesTheZoomAndSignalsAreMapped)
{
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    QSignalSpy positions(&view, &QtImageViewer::mousePositionOnImageChanged);
    // Without a zoom a pan changes nothing.
    drag(view, Qt::MiddleButton, QPoint(450, 300), QPoint(350, 250));
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_GE(positions.count(), 4) << "every move reports the pixel under the pointer";

    // Leaves room on all sides of the picture, so the pan is not held back by an edge.
    view.zoomStack = {QRectF(400, 300, 200, 150)};
    view.updateViewer();
    const QRectF before = view.zoomStack.last();
    drag(view, Qt::MiddleButton, QPoint(450, 300), QPoint(350, 250));
    // A pan replaces the top rectangle rather than adding a level, so stepping back does not
    // replay it.
    ASSERT_EQ(view.zoomStack.size(), 1);
    const QRectF after = view.zoomStack.last();
    EXPECT_GT(after.left(), before.left()) << "dragging left shows what lies to the right";
    EXPECT_GT(after.top(), before.top());
    EXPECT_FALSE(view._isPanning);
    EXPECT_EQ(view.dragMode(), QGraphicsView::NoDrag);
    EXPECT_GT(changed.count(), 0);

    // Synthetic events (Shift+Control+Alt+Meta exactly) only reach the base view.
    QSignalSpy pressed(&view, &QtImageViewer::leftMouseButtonPressed);
    view.regionZoomButton = Qt::NoButton;
    send_mouse(view, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton,
               Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(pressed.count(), 0);
    // The same press without modifiers does arrive, which shows that the zero above comes from the
    // modifiers and not from the button setup.
    send_mouse(view, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(pressed.count(), 1);
}
