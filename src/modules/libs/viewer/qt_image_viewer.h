#pragma once
// The picture view: one picture as a pixmap item in a scene of its own,
// fitted to the view with its proportions kept, and the user's zoom kept as
// a stack of rectangles of the picture (scene coordinates are picture
// pixels; the last rectangle is the area on view, an empty stack shows the
// whole picture).
//
// With the default buttons: a left drag zooms into the dragged rectangle, a
// right press steps back one zoom level and a right double click shows the
// whole picture again, a middle drag pans, the wheel turned towards the user
// zooms in about the pointer and turned away steps back. Zooming in stops at
// a rectangle of kMinZoomSide picture pixels a side.
//
// The view can also carry region-of-interest items (outline shapes over the
// picture) that report a left press through roiSelected(index).

#include <QGraphicsView>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

#include <optional>

namespace cv {
class Mat;
}

class QGraphicsItem;
class QGraphicsPixmapItem;

class QtImageViewer : public QGraphicsView
{
    Q_OBJECT
public:
    explicit QtImageViewer(QWidget* parent = nullptr);
    ~QtImageViewer() override;

    QSize sizeHint() const override;

    bool hasImage() const { return _image != nullptr; }
    // Takes the picture item out of the scene and deletes it; the zoom stack
    // and the scene rectangle stay until the next setImage.
    void clearImage();
    std::optional<QPixmap> pixmap() const;
    std::optional<QImage> image() const;

    // Shows a picture, unzoomed. A null picture is accepted and shows nothing.
    void setImage(const QPixmap& pixmap);
    void setImage(const QImage& image);
    // A two-dimensional single-channel array of any numeric type, shown in
    // grey from its minimum (black) to its maximum (white); a constant array
    // is black. Anything else is refused with `error` set and the view left
    // as it was.
    bool setImage(const cv::Mat& array, QString* error = nullptr);
    // Loads a picture file (a file chooser when no path is given); a path
    // that is not an existing file changes nothing.
    void open(const QString& filepath = QString());

    void updateViewer();
    void clearZoom();

    // Region-of-interest items. The view owns listed items: removing them
    // deletes them (an item listed twice lives until its last entry goes).
    void addROIs(const QList<QGraphicsItem*>& rois);
    // False (and nothing more done) at the first item that is not listed.
    bool deleteROIs(const QList<QGraphicsItem*>& rois);
    void clearROIs();
    void roiClicked(QGraphicsItem* roi);
    void setROIsAreMovable(bool tf);
    void addSpots(const QList<QPointF>& xy, double radius);

    // The rectangle a wheel step towards zooming in pushes: `top` scaled by
    // `zoom_factor` (< 1) about `scene_pos`, clipped to `scene_rect`, pushed
    // back out by (1 - zoom_factor) of the clipping's shift, normalised.
    static QRectF wheel_zoom_rect(const QRectF& top, const QPointF& scene_pos, double zoom_factor,
                                  const QRectF& scene_rect);
    // `rect` grown about its centre to at least kMinZoomSide picture pixels
    // a side (the whole scene's side for a smaller picture), then moved to
    // lie inside `scene_rect` where it stuck out only because it grew.
    static QRectF at_least_minimum(const QRectF& rect, const QRectF& scene_rect);
    // Whether `rect` is as small as zooming goes.
    static bool is_minimum(const QRectF& rect, const QRectF& scene_rect);
    // The picture pixel under a scene position: (x - 0.5, y - 0.5) rounded
    // half to even, or (-1, -1) outside the scene rectangle (edges inside).
    static QPoint image_position(const QPointF& scene_pos, const QRectF& scene_rect);
    static constexpr double kMinZoomSide = 4.0;

    QGraphicsScene* scene;
    QGraphicsPixmapItem* _image = nullptr;
    Qt::AspectRatioMode aspectRatioMode = Qt::KeepAspectRatio;
    // Qt::NoButton switches an interaction off.
    Qt::MouseButton regionZoomButton = Qt::LeftButton;
    Qt::MouseButton zoomOutButton = Qt::RightButton;
    Qt::MouseButton panButton = Qt::MiddleButton;
    // Zoom ratio of one wheel step; nullopt or 1 switches wheel zoom off.
    std::optional<double> wheelZoomFactor = 1.25;
    QList<QRectF> zoomStack;
    bool _isZooming = false;
    bool _isPanning = false;
    QPoint _pixelPosition;
    QPointF _scenePosition;
    QList<QGraphicsItem*> ROIs;

signals:
    void leftMouseButtonPressed(double x, double y);
    void leftMouseButtonReleased(double x, double y);
    void middleMouseButtonPressed(double x, double y);
    void middleMouseButtonReleased(double x, double y);
    void rightMouseButtonPressed(double x, double y);
    void rightMouseButtonReleased(double x, double y);
    void leftMouseButtonDoubleClicked(double x, double y);
    void rightMouseButtonDoubleClicked(double x, double y);
    void viewChanged();
    void mousePositionOnImageChanged(const QPoint& pos);
    void roiSelected(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The visible part of the scene, clipped to the scene rectangle.
    QRectF sceneViewport() const;
    static bool matches(Qt::MouseButton role, Qt::MouseButton button);
    void deleteUnlisted(QGraphicsItem* item);
};
