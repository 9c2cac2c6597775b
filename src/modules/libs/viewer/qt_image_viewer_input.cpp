// Mouse and wheel handling of the picture view: region zoom, zoom out,
// panning, wheel zoom, double click and pointer tracking.

#include "modules/libs/viewer/qt_image_viewer.h"

#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainterPath>
#include <QScrollBar>
#include <QTransform>
#include <QWheelEvent>

#include <cmath>

namespace {

// The view's own synthetic events carry exactly these modifiers.
constexpr Qt::KeyboardModifiers kDummyModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool is_synthetic(const QMouseEvent* event)
{
    return event->modifiers() == kDummyModifiers;
}

}  // namespace

// NoButton is ruled out first, so a role set to it matches nothing.
bool QtImageViewer::matches(Qt::MouseButton role, Qt::MouseButton button)
{
    return role != Qt::NoButton && role == button;
}

QRectF QtImageViewer::sceneViewport() const
{
    return mapToScene(viewport()->rect()).boundingRect().intersected(sceneRect());
}

QRectF QtImageViewer::wheel_zoom_rect(const QRectF& top, const QPointF& scene_pos, double zoom_factor,
                                      const QRectF& scene_rect)
{
    const QRectF zoomRect = top.normalized();
    QTransform scaleTransform;
    // Qt applies the last of these calls first: the pointer goes to the origin, the rectangle
    // shrinks, the pointer goes back. At 0.8 about (25, 50), a 100 by 100 rectangle from (0, 0)
    // becomes 80 by 80 from (5, 10), and the pointer stays a quarter of the way across.
    scaleTransform.translate(scene_pos.x(), scene_pos.y());
    scaleTransform.scale(zoom_factor, zoom_factor);
    scaleTransform.translate(-scene_pos.x(), -scene_pos.y());
    const QRectF scaledRect = scaleTransform.mapRect(zoomRect);
    // A pointer beside the picture can make the clip bite: at x = -50 the sides 0 to 100 scale to
    // -10 to 70 and are cut to 0 to 70. The centre moved from 30 to 35, and a fifth of that goes
    // back, giving -1 to 69. Without any overlap the result is empty, which zoomIn tests for.
    QRectF finalRect = scaledRect.intersected(scene_rect);
    const QPointF diff = (scaledRect.center() - finalRect.center()) * (1.0 - zoom_factor);
    finalRect.moveCenter(finalRect.center() + diff);
    return finalRect.normalized();
}

bool QtImageViewer::is_minimum(const QRectF& rect, const QRectF& scene_rect)
{
    // The margin absorbs rounding from the scaling. Both sides must be small: in a 100 by 3
    // picture the limit is 4 by 3, so a 10 by 3 rectangle can still be zoomed.
    constexpr double eps = 1e-6;
    return rect.width() <= std::min(kMinZoomSide, scene_rect.width()) + eps
           && rect.height() <= std::min(kMinZoomSide, scene_rect.height()) + eps;
}

QRectF QtImageViewer::at_least_minimum(const QRectF& rect, const QRectF& scene_rect)
{
    const double min_w = std::min(kMinZoomSide, scene_rect.width());
    const double min_h = std::min(kMinZoomSide, scene_rect.height());
    // Large enough already: returned untouched, even where wheel_zoom_rect pushed it past the
    // picture's edge.
    if (rect.width() >= min_w && rect.height() >= min_h)
        return rect;
    QRectF grown = rect;
    const QPointF centre = rect.center();
    // setWidth and setHeight keep the top left corner, hence the move back to the old centre. A 2
    // by 10 rectangle from (0, 10) grows to 4 wide, from -1 to 3, and is then moved to 0 to 4.
    grown.setWidth(std::max(rect.width(), min_w));
    grown.setHeight(std::max(rect.height(), min_h));
    grown.moveCenter(centre);
    // Keep the grown rectangle on the picture.
    if (grown.left() < scene_rect.left())
        grown.moveLeft(scene_rect.left());
    if (grown.right() > scene_rect.right())
        grown.moveRight(scene_rect.right());
    if (grown.top() < scene_rect.top())
        grown.moveTop(scene_rect.top());
    if (grown.bottom() > scene_rect.bottom())
        grown.moveBottom(scene_rect.bottom());
    return grown;
}

// Pixel n spans n to n + 1 with its centre at n + 0.5, so taking off the half makes rounding find
// the pixel: 10.7 becomes 10.2 and then 10.
QPoint QtImageViewer::image_position(const QPointF& scene_pos, const QRectF& scene_rect)
{
    if (!scene_rect.contains(scene_pos))
        return {-1, -1};
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    return {int(std::nearbyint(scene_pos.x() - 0.5)), int(std::nearbyint(scene_pos.y() - 0.5))};
}

void QtImageViewer::mousePressEvent(QMouseEvent* event)
{
    // Must come before the roles: the left press made for a middle-button pan would otherwise
    // match regionZoomButton and start a rubber band.
    if (is_synthetic(event)) {
        QGraphicsView::mousePressEvent(event);
        event->accept();
        return;
    }
    const Qt::MouseButton button = event->button();
    if (matches(regionZoomButton, button)) {
        _pixelPosition = event->position().toPoint();
        // The base handler picks the kind of drag at the press, so the mode is set first. It
        // offers the press to the scene's items before that, which lets a region item take it and
        // report its click.
        setDragMode(QGraphicsView::RubberBandDrag);
        QGraphicsView::mousePressEvent(event);
        event->accept();
        _isZooming = true;
        return;
    }
    if (matches(zoomOutButton, button)) {
        if (!zoomStack.isEmpty()) {
            zoomStack.removeLast();
            updateViewer();
            emit viewChanged();
        }
        event->accept();
        return;
    }
    if (matches(panButton, button)) {
        _pixelPosition = event->position().toPoint();
        setDragMode(QGraphicsView::ScrollHandDrag);
        if (panButton == Qt::LeftButton) {
            QGraphicsView::mousePressEvent(event);
        } else {
            // Qt scrolls by hand only with the left button: the middle press
            // becomes a left press that only the base handler sees.
            viewport()->setCursor(Qt::ClosedHandCursor);
            QMouseEvent dummyEvent(QEvent::MouseButtonPress, QPointF(event->position().toPoint()),
                                   event->globalPosition(), Qt::LeftButton, event->buttons(), kDummyModifiers);
            mousePressEvent(&dummyEvent);
        }
        // The reference for the pan: moves and the release shift the zoom rectangle by how far
        // this corner has travelled since.
        _scenePosition = sceneViewport().topLeft();
        event->accept();
        _isPanning = true;
        return;
    }
    const QPointF scenePos = mapToScene(event->position().toPoint());
    if (button == Qt::LeftButton)
        emit leftMouseButtonPressed(scenePos.x(), scenePos.y());
    else if (button == Qt::MiddleButton)
        emit middleMouseButtonPressed(scenePos.x(), scenePos.y());
    else if (button == Qt::RightButton)
        emit rightMouseButtonPressed(scenePos.x(), scenePos.y());
    QGraphicsView::mousePressEvent(event);
}

void QtImageViewer::mouseReleaseEvent(QMouseEvent* event)
{
    if (is_synthetic(event)) {
        QGraphicsView::mouseReleaseEvent(event);
        event->accept();
        return;
    }
    const Qt::MouseButton button = event->button();
    if (matches(regionZoomButton, button)) {
        QGraphicsView::mouseReleaseEvent(event);
        // The rubber band left its area in the scene as the selection area, so it is read before
        // the next line empties it.
        QRectF zoomRect = scene->selectionArea().boundingRect().intersected(sceneRect());
        scene->setSelectionArea(QPainterPath());
        setDragMode(QGraphicsView::NoDrag);
        const QPoint release = event->position().toPoint();
        const int zoomPixelWidth = std::abs(release.x() - _pixelPosition.x());
        const int zoomPixelHeight = std::abs(release.y() - _pixelPosition.y());
        // Both sides must exceed 3 view pixels, so a 4 by 4 drag zooms and a 50 by 3 one does not.
        // A drag that fails here goes on to the code below.
        if (zoomPixelWidth > 3 && zoomPixelHeight > 3 && zoomRect.isValid() && zoomRect != sceneRect()) {
            // A region of a few pixels is as far as zooming goes: smaller ones
            // grow to it, and once it is on view a further drag changes nothing.
            zoomRect = at_least_minimum(zoomRect, sceneRect());
            if (zoomStack.isEmpty() || !is_minimum(zoomStack.last(), sceneRect())) {
                zoomStack.append(zoomRect);
                updateViewer();
                emit viewChanged();
            }
            event->accept();
            _isZooming = false;
            return;
        }
    }
    if (matches(panButton, button)) {
        if (panButton == Qt::LeftButton) {
            QGraphicsView::mouseReleaseEvent(event);
        } else {
            viewport()->setCursor(Qt::ArrowCursor);
            QMouseEvent dummyEvent(QEvent::MouseButtonRelease, QPointF(event->position().toPoint()),
                                   event->globalPosition(), Qt::LeftButton, event->buttons(), kDummyModifiers);
            mouseReleaseEvent(&dummyEvent);
        }
        setDragMode(QGraphicsView::NoDrag);
        if (!zoomStack.isEmpty()) {
            const QRectF viewportRect = sceneViewport();
            // Each move has already shifted the rectangle and renewed _scenePosition, so this adds
            // just what came after the last one.
            const QPointF delta = viewportRect.topLeft() - _scenePosition;
            zoomStack.last().translate(delta);
            zoomStack.last() = zoomStack.last().intersected(sceneRect());
            emit viewChanged();
        }
        event->accept();
        _isPanning = false;
        return;
    }
    const QPointF scenePos = mapToScene(event->position().toPoint());
    if (button == Qt::LeftButton)
        emit leftMouseButtonReleased(scenePos.x(), scenePos.y());
    else if (button == Qt::MiddleButton)
        emit middleMouseButtonReleased(scenePos.x(), scenePos.y());
    else if (button == Qt::RightButton)
        emit rightMouseButtonReleased(scenePos.x(), scenePos.y());
    QGraphicsView::mouseReleaseEvent(event);
}

void QtImageViewer::wheelEvent(QWheelEvent* event)
{
    if (!wheelZoomFactor || *wheelZoomFactor == 1.0) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    const double factor = *wheelZoomFactor;
    const QPoint viewportPos = event->position().toPoint();
    const QPointF scenePos = mapToScene(viewportPos);
    const int d = event->angleDelta().y();

    // kind A: a zoom-out step of a factor below 1; kind B: of a factor above 1.
    const auto zoomOut = [&](bool kindB) {
        if (zoomStack.size() > 1) {
            zoomStack.removeLast();
        } else if (zoomStack.size() == 1) {
            // The last level is widened to the whole picture, not removed, so the stack keeps one
            // entry.
            zoomStack.last() = sceneRect();
        } else if (kindB) {
            QGraphicsView::wheelEvent(event);
            return;
        }
        updateViewer();
        emit viewChanged();
        event->accept();
    };
    const auto zoomIn = [&](double zoomFactor) {
        // The whole picture goes in as the bottom level, so that stepping back can return to it.
        // On a 1000 by 500 picture a first step at 1.25 leaves two levels, 1000 by 500 and 800 by
        // 400.
        if (zoomStack.isEmpty())
            zoomStack.append(sceneRect());
        const QRectF current = zoomStack.last();
        const QRectF scaled = wheel_zoom_rect(current, scenePos, zoomFactor, sceneRect());
        // Zooming stops at the smallest region (a step there adds no level),
        // and a step aimed wholly beside the picture shows nothing to zoom to.
        if (!scaled.isEmpty() && !is_minimum(current.normalized(), sceneRect())) {
            zoomStack.append(at_least_minimum(scaled, sceneRect()));
            updateViewer();
            emit viewChanged();
        }
        event->accept();
    };

    // zoomIn takes a factor below 1, hence the reciprocal: 1.25 becomes 0.8. A wheelZoomFactor
    // below 1 swaps the two wheel directions.
    if (d < 0) {
        if (factor < 1)
            zoomOut(false);
        else
            zoomIn(1.0 / factor);
    } else {
        if (factor > 1)
            zoomOut(true);
        else
            zoomIn(factor);
    }
}

void QtImageViewer::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (matches(zoomOutButton, event->button())) {
        // The first press of the double click already took off one level in mousePressEvent; this
        // drops the rest.
        clearZoom();
        event->accept();
        return;
    }
    const QPointF scenePos = mapToScene(event->position().toPoint());
    if (event->button() == Qt::LeftButton)
        emit leftMouseButtonDoubleClicked(scenePos.x(), scenePos.y());
    else if (event->button() == Qt::RightButton)
        emit rightMouseButtonDoubleClicked(scenePos.x(), scenePos.y());
    QGraphicsView::mouseDoubleClickEvent(event);
}

void QtImageViewer::mouseMoveEvent(QMouseEvent* event)
{
    if (_isPanning) {
        // The base handler scrolls the view first, so that the corner read below shows how far the
        // hand has dragged.
        QGraphicsView::mouseMoveEvent(event);
        if (!zoomStack.isEmpty()) {
            const QRectF viewportRect = sceneViewport();
            const QPointF delta = viewportRect.topLeft() - _scenePosition;
            _scenePosition = viewportRect.topLeft();
            zoomStack.last().translate(delta);
            zoomStack.last() = zoomStack.last().intersected(sceneRect());
            updateViewer();
            emit viewChanged();
        }
    }
    emit mousePositionOnImageChanged(image_position(mapToScene(event->position().toPoint()), sceneRect()));
    QGraphicsView::mouseMoveEvent(event);
}

void QtImageViewer::enterEvent(QEnterEvent*)
{
    // Set on the view, so a cursor that panning puts on the viewport wins over it.
    setCursor(Qt::CrossCursor);
}

void QtImageViewer::leaveEvent(QEvent*)
{
    setCursor(Qt::ArrowCursor);
}
