/*
 * Checks how the viewer keeps its list of overlay items in step with the scene that draws them,
 * and how mouse presses on items are reported. The first test drives the list directly through
 * adding, flag changes, clicks and deletion, with a counter showing when an item is really
 * destroyed. Its steps build on one another, so the indexes and sizes expected late in the test
 * depend on the earlier calls. The second sends real mouse events to a shown window and reads the
 * index from the signal.
 */
#include "viewer_fixture.h"

#include "modules/libs/viewer/roi_items.h"

#include <QSignalSpy>

namespace {

// A rectangle item that says when it is deleted.
class TrackedRect : public RectROI
{
public:
    TrackedRect(QtImageViewer* viewer, int* deleted) : RectROI(viewer), deleted_(deleted) {}
    ~TrackedRect() override { ++*deleted_; }

private:
    // Points at the test's counter, which must still exist when the item is destroyed because the
    // destructor writes through it.
    int* deleted_;
};

}  // namespace

TEST(RoiTest, ListAddDeleteAndOwnership)
{
    QtImageViewer view;
    int deleted = 0;
    auto* a = new TrackedRect(&view, &deleted);
    auto* b = new TrackedRect(&view, &deleted);
    a->setRect(0, 0, 10, 10);
    b->setRect(20, 20, 10, 10);
    EXPECT_EQ(a->flags(), QGraphicsItem::ItemIsSelectable);
    EXPECT_TRUE(a->pen().isCosmetic());
    EXPECT_EQ(a->pen().color(), QColor(Qt::yellow));

    view.addROIs({});
    view.addROIs({a, b, a});  // a listed twice, in the scene once
    EXPECT_EQ(view.ROIs.size(), 3);
    EXPECT_EQ(view.scene->items().size(), 2);

    view.addSpots({QPointF(10, 20), QPointF(30, 40)}, 5);
    ASSERT_EQ(view.ROIs.size(), 5);
    // The second argument acts as a radius: centre 10,20 less 5 gives the corner 5,15 and a side
    // of 10.
    EXPECT_EQ(static_cast<EllipseROI*>(view.ROIs[3])->rect(), QRectF(5, 15, 10, 10));
    EXPECT_EQ(static_cast<EllipseROI*>(view.ROIs[4])->rect(), QRectF(25, 35, 10, 10));

    // Movable now; spots added later start fixed.
    view.setROIsAreMovable(true);
    view.addSpots({QPointF(1, 1)}, 1);
    EXPECT_TRUE(view.ROIs[0]->flags() & QGraphicsItem::ItemIsMovable);
    EXPECT_TRUE(view.ROIs[0]->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_FALSE(view.ROIs[5]->flags() & QGraphicsItem::ItemIsMovable);

    QSignalSpy selected(&view, &QtImageViewer::roiSelected);
    view.roiClicked(a);
    view.roiClicked(nullptr);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toInt(), 0) << "an item listed twice reports its first index";

    // Deleting a twice-listed item removes its first entry; it is deleted
    // only when its last entry goes.
    EXPECT_TRUE(view.deleteROIs({a}));
    // The list is now b, a and three spots, so a is still in use.
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(view.ROIs.size(), 5);
    EXPECT_TRUE(view.deleteROIs({a}));
    EXPECT_EQ(deleted, 1);

    // An item that is not listed stops the deletion there.
    int other_deleted = 0;
    // Lives on the stack, so the viewer must not delete it.
    TrackedRect outsider(&view, &other_deleted);
    EXPECT_FALSE(view.deleteROIs({b, &outsider, view.ROIs.last()}));
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(other_deleted, 0);
    // b went before the stop and the last spot, named after the outsider, stays, which leaves the
    // three spots.
    EXPECT_EQ(view.ROIs.size(), 3);

    view.clearROIs();
    EXPECT_TRUE(view.ROIs.isEmpty());
    EXPECT_TRUE(view.scene->items().isEmpty());
    view.clearROIs();
}

TEST(RoiTest, PressesReportTheIndex)
{
    QtImageViewer view;
    view.resize(600, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setImage(test_picture(600, 400));
    view.addSpots({QPointF(100, 100), QPointF(300, 200), QPointF(500, 300)}, 20);
    QSignalSpy selected(&view, &QtImageViewer::roiSelected);

    // Mapped only after the picture is set, since the mapping depends on the view's transform.
    const QPoint third = view.mapFromScene(QPointF(500, 300));
    send_mouse(view, QEvent::MouseButtonPress, third, Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1) << "reported on the press, before the release";
    EXPECT_EQ(selected.at(0).at(0).toInt(), 2);
    send_mouse(view, QEvent::MouseButtonRelease, third, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(view.scene->selectedItems().isEmpty());
    EXPECT_TRUE(view.zoomStack.isEmpty()) << "a press on an item draws no band";

    send_mouse(view, QEvent::MouseButtonPress, third, Qt::MiddleButton, Qt::MiddleButton);
    send_mouse(view, QEvent::MouseButtonRelease, third, Qt::MiddleButton, Qt::NoButton);
    EXPECT_EQ(selected.count(), 2) << "the middle button reaches items as a left press";
    send_mouse(view, QEvent::MouseButtonPress, third, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(selected.count(), 2);
}
