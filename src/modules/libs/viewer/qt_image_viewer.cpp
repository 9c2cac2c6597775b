/*
 * Holds one picture in a graphics scene and fits the part the user zoomed to into the view.
 * Pictures given as a QImage, a grey array or a file are turned into a pixmap and end in the same
 * setImage, which resets the scene rectangle and the zoom. The area on view is the last rectangle
 * of zoomStack, and a change to that list shows only once updateViewer has run. Region items share
 * the scene with the picture, while ROIs decides which of them are deleted here and when.
 */
#include "modules/libs/viewer/qt_image_viewer.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/libs/viewer/roi_items.h"

#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImageReader>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

QtImageViewer::QtImageViewer(QWidget* parent) : QGraphicsView(parent), scene(new QGraphicsScene(this))
{
    setScene(scene);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QtImageViewer::~QtImageViewer()
{
    // Listed items live in the scene, which deletes them; only items that
    // were listed but taken out of the scene are ours to delete here.
    QList<QGraphicsItem*> loose;
    // The scene is a child of this view and still alive here. An item listed twice must enter
    // loose once, or qDeleteAll would free it twice.
    for (QGraphicsItem* item : std::as_const(ROIs))
        if (item->scene() != scene && !loose.contains(item))
            loose.append(item);
    ROIs.clear();
    qDeleteAll(loose);
}

QSize QtImageViewer::sizeHint() const
{
    return {900, 600};
}

void QtImageViewer::clearImage()
{
    if (!hasImage())
        return;
    // removeItem hands the item to the caller, so it is deleted here, and the null pointer is what
    // hasImage tests.
    scene->removeItem(_image);
    delete _image;
    _image = nullptr;
}

std::optional<QPixmap> QtImageViewer::pixmap() const
{
    if (!hasImage())
        return std::nullopt;
    return _image->pixmap();
}

std::optional<QImage> QtImageViewer::image() const
{
    if (!hasImage())
        return std::nullopt;
    return _image->pixmap().toImage();
}

void QtImageViewer::setImage(const QPixmap& pixmap)
{
    oriventa::console_line(QStringLiteral("QtImageViewer setImage"));
    if (hasImage())
        _image->setPixmap(pixmap);
    else
        _image = scene->addPixmap(pixmap);
    // Without a rectangle of its own the view would follow the scene's, which grows with its items
    // but does not shrink, so a smaller picture would be fitted as if it were still large.
    setSceneRect(QRectF(pixmap.rect()));
    zoomStack = QList<QRectF>();
    updateViewer();
}

void QtImageViewer::setImage(const QImage& image)
{
    setImage(QPixmap::fromImage(image));
}

bool QtImageViewer::setImage(const cv::Mat& array, QString* error)
{
    const auto refuse = [error](const QString& text) {
        oriventa::console_line(QStringLiteral("QtImageViewer setImage"));
        if (error)
            *error = text;
        return false;
    };
    if (array.empty())
        return refuse(QStringLiteral("ImageViewer.setImage: the array is empty."));
    if (array.dims != 2 || array.channels() != 1)
        return refuse(QStringLiteral("ImageViewer.setImage: Argument must be a QImage, QPixmap, or a "
                                     "two-dimensional single-channel cv::Mat."));
    cv::Mat values;
    // Floats let one loop serve any element type. With values from 10 to 30, a 15 becomes 5 / 20 *
    // 255 = 63.75 and is stored as 63.
    array.convertTo(values, CV_32F);
    double lowest = 0;
    double highest = 0;
    cv::minMaxLoc(values, &lowest, &highest);
    const float low = float(lowest);
    const float span = float(highest) - low;
    const int height = values.rows;
    const int width = values.cols;
    QImage grey(width, height, QImage::Format_Grayscale8);
    for (int r = 0; r < height; ++r) {
        const float* in = values.ptr<float>(r);
        uchar* out = grey.scanLine(r);
        for (int c = 0; c < width; ++c) {
            // A constant array has no span: it is shown black rather than
            // dividing by zero.
            float v = span > 0 ? (in[c] - low) / span * 255.0f : 0.0f;
            v = std::min(v, 255.0f);
            v = std::max(v, 0.0f);
            out[c] = uchar(v);
        }
    }
    setImage(QPixmap::fromImage(grey));
    return true;
}

void QtImageViewer::open(const QString& filepath)
{
    QString path = filepath;
    if (path.isEmpty())
        path = ui_dialogs::open_file(this, QStringLiteral("Open image file."), QString(), QString());
    if (path.isEmpty())
        return;
    // Only a regular file, read from what its check opened: never a pipe's
    // endless wait, never a file put at the name after the look.
    const OpenedMediaFile opened = open_readable_file(path);
    if (!opened.ok())
        return;
    FileImageReader file(opened.file.fd.get(), path);
    file.reader->setAutoTransform(true); // a photo turned by its Exif orientation shows upright
    // A file that opens but does not decode gives a null image, which takes the place of the
    // picture on view.
    setImage(file.reader->read());
}

void QtImageViewer::updateViewer()
{
    if (!hasImage())
        return;
    // The fit sets the scale that the smoothing choice below reads, so it must come first. A 4000
    // pixel wide picture in an 800 pixel view gives m11 near 0.2 and is smoothed.
    if (!zoomStack.isEmpty())
        fitInView(zoomStack.last(), aspectRatioMode);
    else
        fitInView(sceneRect(), aspectRatioMode);
    // Shown smaller than its pixels, a photo drawn without smoothing looks
    // jagged; zoomed in, its pixels stay sharp squares for a close look.
    _image->setTransformationMode(transform().m11() < 1.0 ? Qt::SmoothTransformation : Qt::FastTransformation);
}

void QtImageViewer::clearZoom()
{
    if (zoomStack.isEmpty())
        return;
    zoomStack = QList<QRectF>();
    updateViewer();
    emit viewChanged();
}

void QtImageViewer::resizeEvent(QResizeEvent* event)
{
    // The base handler keeps the view's scroll ranges in step with the new
    // size; the fit below then shows the same area at the new scale.
    QGraphicsView::resizeEvent(event);
    updateViewer();
}

void QtImageViewer::addROIs(const QList<QGraphicsItem*>& rois)
{
    for (QGraphicsItem* roi : rois) {
        if (roi->scene() != scene)
            scene->addItem(roi);
        ROIs.append(roi);
    }
}

void QtImageViewer::deleteUnlisted(QGraphicsItem* item)
{
    if (!ROIs.contains(item))
        delete item;
}

// Items before the first unlisted one are already gone when this returns false.
bool QtImageViewer::deleteROIs(const QList<QGraphicsItem*>& rois)
{
    for (QGraphicsItem* roi : rois) {
        const int i = ROIs.indexOf(roi);
        if (i < 0)
            return false;
        if (roi->scene() == scene)
            scene->removeItem(roi);
        ROIs.removeAt(i);
        // Called after removeAt, since an entry still in ROIs keeps the item alive.
        deleteUnlisted(roi);
    }
    return true;
}

void QtImageViewer::clearROIs()
{
    const QList<QGraphicsItem*> listed = ROIs;
    ROIs.clear();
    QList<QGraphicsItem*> removed;
    for (QGraphicsItem* roi : listed) {
        if (removed.contains(roi))
            continue;
        if (roi->scene() == scene)
            scene->removeItem(roi);
        removed.append(roi);
    }
    qDeleteAll(removed);
}

// Reports the item's first index in ROIs, which shifts when earlier items are deleted; an unlisted
// item reports nothing.
void QtImageViewer::roiClicked(QGraphicsItem* roi)
{
    const int n = int(ROIs.size());
    for (int i = 0; i < n; ++i) {
        if (ROIs.at(i) == roi) {
            emit roiSelected(i);
            oriventa::console_line(QString::number(i));
            return;
        }
    }
}

// Changes only the items listed now; one added later keeps its own flags until the next call.
void QtImageViewer::setROIsAreMovable(bool tf)
{
    for (QGraphicsItem* roi : std::as_const(ROIs)) {
        QGraphicsItem::GraphicsItemFlags flags = roi->flags();
        flags.setFlag(QGraphicsItem::ItemIsMovable, tf);
        roi->setFlags(flags);
    }
}

void QtImageViewer::addSpots(const QList<QPointF>& xy, double radius)
{
    for (const QPointF& point : xy) {
        auto* spot = new EllipseROI(this);
        // The rectangle is centred on the point: (10, 20) with radius 3 gives a 6 by 6 square from
        // (7, 17).
        spot->setRect(point.x() - radius, point.y() - radius, 2 * radius, 2 * radius);
        scene->addItem(spot);
        ROIs.append(spot);
    }
}
