/*
 * Drives a QtImageViewer through its public calls and by writing its zoomStack directly, then
 * checks what is left on screen. Each test builds its own view, so no state carries over between
 * tests. Where the visible part matters, the view is sized and shown first, and mapToScene turns
 * the viewport back into picture coordinates. The signal spy separates calls that announce a
 * change of view from calls that stay silent.
 */
#include "viewer_fixture.h"

#include <QGraphicsPixmapItem>
#include <QSignalSpy>

#include <opencv2/core.hpp>

TEST(ViewTest, NewViewAndPictures)
{
    QtImageViewer view;
    QSignalSpy changed(&view, &QtImageViewer::viewChanged);
    EXPECT_FALSE(view.hasImage());
    EXPECT_FALSE(view.pixmap().has_value());
    EXPECT_FALSE(view.image().has_value());
    EXPECT_EQ(view.sizeHint(), QSize(900, 600));
    // With no picture and no zoom these calls must do nothing, and clearZoom must not emit
    // viewChanged.
    view.updateViewer();
    view.clearZoom();
    view.resize(500, 400);
    EXPECT_EQ(changed.count(), 0);

    view.resize(900, 600);
    view.show();
    view.setImage(test_picture(400, 300));
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 400, 300));
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(changed.count(), 0);
    const QRectF shown = view.mapToScene(view.viewport()->rect()).boundingRect();
    // One pixel of slack on each side absorbs the rounding of mapToScene to whole viewport pixels.
    EXPECT_TRUE(shown.contains(QRectF(1, 1, 398, 298))) << "the whole picture is fitted: " << rect_text(shown);

    // A new picture while zoomed: unzoomed, same item.
    QGraphicsPixmapItem* item = view._image;
    // Writing the stack changes nothing on screen until updateViewer applies its last rectangle.
    view.zoomStack = {QRectF(0, 0, 400, 300), QRectF(10, 10, 50, 40)};
    view.updateViewer();
    view.setImage(QPixmap::fromImage(test_picture(200, 100)));
    EXPECT_EQ(view._image, item);
    EXPECT_TRUE(view.zoomStack.isEmpty());
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 200, 100));
    EXPECT_EQ(changed.count(), 0);

    // clearZoom emits once; a resize keeps the zoom and emits nothing.
    view.zoomStack = {QRectF(20, 10, 40, 30)};
    view.resize(700, 500);
    EXPECT_EQ(view.zoomStack.size(), 1);
    const QRectF zoomed = view.mapToScene(view.viewport()->rect()).boundingRect();
    EXPECT_TRUE(zoomed.contains(QRectF(21, 11, 38, 28))) << rect_text(zoomed);
    // The zoom is 30 high and the whole picture 100, so a height under 40 proves that the resize
    // did not fall back to the full picture.
    EXPECT_LT(zoomed.height(), 40);
    EXPECT_EQ(changed.count(), 0);
    view.clearZoom();
    // The second call finds an empty stack and must stay silent, so the count stays at 1.
    view.clearZoom();
    EXPECT_EQ(changed.count(), 1);

    // clearImage deletes the item and leaves the zoom and the scene rectangle.
    view.zoomStack = {QRectF(1, 1, 10, 10)};
    view.clearImage();
    EXPECT_FALSE(view.hasImage());
    EXPECT_EQ(view.scene->items().size(), 0);
    view.updateViewer();
    EXPECT_EQ(view.zoomStack.size(), 1);
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 200, 100));
    view.clearImage();
}

TEST(ViewTest, PixelArraysShowInGrey)
{
    struct Case {
        const char* name;
        cv::Mat array;
        QSize size;
        std::vector<int> levels;  // row by row
    };
    // Levels are (value - min) * 255 / (max - min), cut down to whole numbers: in the 2x2 case 50
    // gives 63.75, shown as 63. Rows of five bytes do not fill QImage's 4-byte aligned lines, so a
    // mistake in the line stride would shift the later rows.
    const Case cases[] = {
        {"worked 2x2", (cv::Mat_<int>(2, 2) << 0, 50, 100, 200), {2, 2}, {0, 63, 127, 255}},
        {"10 to 20", (cv::Mat_<double>(1, 3) << 10, 15, 20), {3, 1}, {0, 127, 255}},
        {"3 rows of 5", (cv::Mat_<uchar>(3, 5) << 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14),
         {5, 3}, {0, 18, 36, 54, 72, 91, 109, 127, 145, 163, 182, 200, 218, 236, 255}},
        {"negative floats", (cv::Mat_<float>(1, 2) << -1.5f, -0.5f), {2, 1}, {0, 255}},
        // A constant array has no span: black, no division by zero.
        {"constant", cv::Mat(2, 3, CV_16U, cv::Scalar(7)), {3, 2}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        QtImageViewer view;
        QString error;
        ASSERT_TRUE(view.setImage(c.array, &error)) << c.name << ": " << error.toStdString();
        // The pixmap may use another pixel format, so it is brought to 8-bit grey before the
        // levels are compared.
        const QImage shown = view.image()->convertToFormat(QImage::Format_Grayscale8);
        ASSERT_EQ(shown.size(), c.size) << c.name;
        std::vector<int> levels;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                levels.push_back(qGray(shown.pixel(x, y)));
        EXPECT_EQ(levels, c.levels) << c.name;
    }

    QtImageViewer view;
    view.setImage(test_picture(40, 30));
    QString error;
    EXPECT_FALSE(view.setImage(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("ImageViewer.setImage: Argument must be a QImage, QPixmap, or")));
    EXPECT_FALSE(view.setImage(cv::Mat(), &error));
    EXPECT_EQ(view.pixmap()->size(), QSize(40, 30)) << "a refused array leaves the picture on view";
}

TEST(ViewTest, OpenTakesExistingFilesOnly)
{
    QtImageViewer view;
    const QString dir = QDir::tempPath();
    view.open(dir);  // a folder
    EXPECT_FALSE(view.hasImage());
    view.open(dir + QStringLiteral("/no-such-picture-oriventa.png"));
    EXPECT_FALSE(view.hasImage());
}

TEST(ViewTest, ReducedPicturesAreSmoothedZoomedOnesKeepTheirPixels)
{
    QtImageViewer view;
    view.resize(900, 600);
    view.show();
    view.setImage(test_picture(2000, 1500));  // shown reduced
    EXPECT_EQ(view._image->transformationMode(), Qt::SmoothTransformation);
    // 90 x 60 picture pixels fill a 900 x 600 view, a scale of 10, while the whole 2000 x 1500
    // picture needs about 0.4.
    view.zoomStack = {QRectF(100, 100, 90, 60)};  // a close look: ten screen pixels a pixel
    view.updateViewer();
    EXPECT_EQ(view._image->transformationMode(), Qt::FastTransformation);
    view.clearZoom();
    EXPECT_EQ(view._image->transformationMode(), Qt::SmoothTransformation);
    view.setImage(test_picture(300, 200));  // smaller than the view: enlarged, pixels kept
    EXPECT_EQ(view._image->transformationMode(), Qt::FastTransformation);
}
