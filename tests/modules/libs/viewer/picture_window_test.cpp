#include "viewer_fixture.h"

#include "modes_hold_for_root.h"
#include "screen_checks.h"
#include "swapped_name.h"
#include "temp_workdir.h"
#include "turned_photo.h"

#include "fluent/info_bar.h"
#include "fluent/theme.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/viewer/window_image_viewer.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHBoxLayout>
#include <QSignalSpy>

#include <algorithm>

namespace {

class PictureWindowTest : public WorkDirTest
{
protected:
    QString write_picture(const QString& name, const QImage& image)
    {
        const QString path = work.file(name);
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        return path;
    }
    // Waits for the load in flight; true when a picture came on view.
    static bool wait_shown(WindowImageViewer& window, QSignalSpy& shown, int count)
    {
        return QTest::qWaitFor([&] { return shown.count() >= count && !window.is_loading(); }, 20000);
    }
};

}  // namespace

TEST_F(PictureWindowTest, FormAndWindow)
{
    WindowImageViewer window;
    EXPECT_EQ(window.size(), QSize(1046, 716));
    EXPECT_EQ(window.minimumSize(), QSize(1046, 716));
    EXPECT_EQ(window.maximumSize(), QSize(1046, 716));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Form"));
    EXPECT_EQ(window.objectName(), QStringLiteral("WindowImageView"));
    ASSERT_EQ(window.horizontalLayout->count(), 3);
    EXPECT_EQ(window.horizontalLayout->itemAt(0)->widget(), window.frame_2);
    EXPECT_EQ(window.horizontalLayout->itemAt(1)->widget(), window.ImageViewer);
    EXPECT_EQ(window.horizontalLayout->itemAt(2)->widget(), window.frame_3);
    EXPECT_EQ(window.toolButton_Previous->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.viewer->parentWidget(), window.ImageViewer);
    EXPECT_EQ(window.viewerLayout->contentsMargins(), QMargins());
    EXPECT_EQ(window.ImageViewer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_FALSE(window.viewer->hasImage());
    EXPECT_TRUE(window.path_list.isEmpty());
    EXPECT_EQ(window.at, 0);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_GT(window.ImageViewer->width(), window.frame_2->width() * 10) << "the middle column takes the width";
}

TEST_F(PictureWindowTest, StepsStopAtTheEnds)
{
    const QStringList paths{write_picture(QStringLiteral("a.png"), test_picture(300, 200, Qt::red)),
                            write_picture(QStringLiteral("b.jpg"), test_picture(200, 300, Qt::green)),
                            write_picture(QStringLiteral("c.bmp"), test_picture(120, 90, Qt::blue))};
    WindowImageViewer window;
    QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
    ASSERT_TRUE(window.set_paths(paths));
    EXPECT_TRUE(window.is_loading()) << "decoding happens after set_paths returns";
    ASSERT_TRUE(wait_shown(window, shown, 1));
    EXPECT_EQ(window.viewer->pixmap()->size(), QSize(300, 200));

    struct Step {
        bool next;
        int at;
        QSize size;
    };
    const Step steps[] = {{false, 0, {300, 200}}, {true, 1, {200, 300}}, {true, 2, {120, 90}},
                          {true, 2, {120, 90}},   {false, 1, {200, 300}}};
    int expected = 1;
    for (const Step& s : steps) {
        window.viewer->zoomStack = {QRectF(1, 1, 20, 20)};
        (s.next ? window.toolButton_Next : window.toolButton_Previous)->click();
        EXPECT_EQ(window.at, s.at);
        ASSERT_TRUE(wait_shown(window, shown, ++expected));
        EXPECT_EQ(window.viewer->pixmap()->size(), s.size);
        EXPECT_TRUE(window.viewer->zoomStack.isEmpty()) << "each step shows the picture whole";
    }
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Form")) << "steps leave the title to the opener";
}

TEST_F(PictureWindowTest, DecodedPictureAndReduction)
{
    QImage tiny(3, 2, QImage::Format_RGB888);
    const QColor colours[6] = {Qt::red, Qt::green, Qt::blue, Qt::white, Qt::black, QColor(10, 20, 30)};
    for (int i = 0; i < 6; ++i)
        tiny.setPixelColor(i % 3, i / 3, colours[i]);
    const DecodedPicture small = WindowImageViewer::decode_picture(write_picture(QStringLiteral("tiny.png"), tiny));
    ASSERT_TRUE(small.error.isEmpty());
    ASSERT_EQ(small.image.size(), QSize(3, 2));
    EXPECT_FALSE(small.image.hasAlphaChannel());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(small.image.pixelColor(i % 3, i / 3), colours[i]) << i;
        EXPECT_EQ(qAlpha(small.image.pixel(i % 3, i / 3)), 255);
    }

    // Larger than 2048 on a side: reduced so that the longer side is 2048,
    // looking like what the picture reader gives.
    struct Case {
        const char* name;
        QSize size;
        QSize shown;
    };
    const Case cases[] = {{"big.png", {3000, 1500}, {2048, 1024}},
                          {"big.jpg", {4000, 3000}, {2048, 1536}},
                          {"tall.jpg", {1200, 4100}, {599, 2048}},
                          {"huge.jpg", {6000, 4000}, {2048, 1365}}};
    for (const Case& c : cases) {
        const QString path = write_picture(QString::fromUtf8(c.name), test_picture(c.size.width(), c.size.height()));
        const DecodedPicture big = WindowImageViewer::decode_picture(path);
        ASSERT_EQ(big.image.size(), c.shown) << c.name;
        ImageReadContext reader(path);
        const ImageOpenResult opened = reader.open();
        ASSERT_TRUE(opened.ok()) << c.name;
        ASSERT_EQ(opened.image.size(), c.shown) << c.name;
        const QImage a = big.image.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage b = opened.image.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        int worst = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q))});
            }
        EXPECT_LE(worst, 24) << c.name;
    }
}

TEST_F(PictureWindowTest, TurnedPhotosShowUpright)
{
    // Stored on their side with an Exif orientation: shown upright, within
    // the cap (the large one takes the reduced JPEG decode) and as it is.
    for (const int o : {3, 5, 6, 8}) {
        for (const auto& [size, shown] : {std::pair{QSize(64, 96), QSize(64, 96)},
                                          std::pair{QSize(2560, 3840), QSize(1365, 2048)}}) {
            const QString path = work.write(QStringLiteral("turned%1_%2.jpg").arg(o).arg(size.width()),
                                            turned_photo::jpeg(size, o));
            const DecodedPicture decoded = WindowImageViewer::decode_picture(path);
            ASSERT_TRUE(decoded.error.isEmpty()) << decoded.error.toStdString();
            EXPECT_EQ(decoded.image.size(), shown) << o;
            QString why;
            EXPECT_TRUE(turned_photo::is_upright(decoded.image, &why)) << o << ": " << why.toStdString();
        }
    }
}

TEST_F(PictureWindowTest, PicturesThatDoNotOpen)
{
    const QString good = write_picture(QStringLiteral("good.png"), test_picture(64, 48));
    const QString garbage = work.write(QStringLiteral("garbage.jpg"), QByteArray("this is no picture at all"));
    // A JPEG start that passes the header check, then nothing a decoder can use.
    const QString truncated =
        work.write(QStringLiteral("truncated.jpg"), QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(200, '\0'));
    // A photo cut right after its scan header: a decoder makes a grey
    // picture of it, which is nothing of the photo.
    QString scan_header_only;
    {
        const QString whole = write_picture(QStringLiteral("whole.jpg"), test_picture(64, 48));
        QFile file(whole);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        qsizetype at = 2;
        while (at + 4 <= bytes.size() && uchar(bytes[at + 1]) != 0xDA)
            at += 2 + ((uchar(bytes[at + 2]) << 8) | uchar(bytes[at + 3]));
        ASSERT_LT(at + 4, bytes.size());
        scan_header_only = work.write(QStringLiteral("scan header only.jpg"),
                                      bytes.left(at + 2 + ((uchar(bytes[at + 2]) << 8) | uchar(bytes[at + 3]))));
    }

    WindowImageViewer window;
    QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
    QSignalSpy failed(&window, &WindowImageViewer::picture_failed);
    ASSERT_TRUE(window.set_paths({good}));
    ASSERT_TRUE(wait_shown(window, shown, 1));

    struct Case {
        const char* name;
        QString path;
        const char* error;  // start of the reported text
    };
    const Case refused[] = {
        {"not a picture", garbage, "图片加载失败或格式不正确"},
        {"missing", work.file(QStringLiteral("missing.png")), "文件不存在"},
        {"a folder", work.path(), "图片加载失败或格式不正确"},
    };
    for (const Case& c : refused) {
        QString error;
        EXPECT_FALSE(window.set_paths({c.path, good}, &error)) << c.name;
        EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << c.name << ": " << error.toStdString();
        EXPECT_EQ(window.path_list, QStringList{good}) << c.name;
        EXPECT_EQ(window.at, 0) << c.name;
    }
    QString error;
    EXPECT_FALSE(window.set_paths({}, &error));

    // A picture this user may not read, or not even look up in its folder:
    // the reason in the program's words (not that it is gone).
    {
        const QString locked = write_picture(QStringLiteral("locked.png"), test_picture(32, 24));
        ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
        QDir().mkpath(work.file(QStringLiteral("closed")));
        const QString shut_in = write_picture(QStringLiteral("closed/inside.png"), test_picture(32, 24));
        ASSERT_TRUE(QFile::setPermissions(work.file(QStringLiteral("closed")), QFileDevice::Permissions()));
        ModesHoldForRoot modes;
        for (const QString& path : {locked, shut_in}) {
            QFile probe(path);
            if (probe.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << path.toStdString() << " opens; the case checks nothing here";
                continue;
            }
            EXPECT_FALSE(window.set_paths({path, good}, &error));
            EXPECT_EQ(error.toStdString(), "没有读取该文件的权限") << path.toStdString();
            EXPECT_EQ(window.path_list, QStringList{good});
        }
        QFile::setPermissions(work.file(QStringLiteral("closed")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                       | QFileDevice::ExeOwner);
    }

    // A file that opens but fails to decode: the window says what failed,
    // over no picture and under the failed picture's name; its list and
    // position stay on the picture it showed.
    window.show();
    for (const QString& broken : {truncated, scan_header_only}) {
        SCOPED_TRACE(broken.toStdString());
        ASSERT_TRUE(window.set_paths({good}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.viewer->hasImage() && !window.is_loading(); }, 20000));
        const int failures = int(failed.count());
        ASSERT_TRUE(window.set_paths({broken, good}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == failures + 1 && !window.is_loading(); }, 20000));
        EXPECT_EQ(window.path_list, QStringList{good});
        EXPECT_EQ(window.at, 0);
        EXPECT_FALSE(window.viewer->hasImage()) << "the picture before stays under the bar";
        EXPECT_EQ(window.windowTitle(), QFileInfo(broken).fileName());
        const QList<InfoBar*> bars = window.findChildren<InfoBar*>();
        EXPECT_TRUE(std::any_of(bars.begin(), bars.end(), [&](InfoBar* bar) {
            return bar->title() == QFileInfo(broken).fileName() && bar->content() == QStringLiteral("图片加载失败或格式不正确");
        })) << "the failure is shown in the window";
        EXPECT_EQ(failed.last().at(1).toString(), QStringLiteral("图片加载失败或格式不正确"));
        EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
    }

    // A step to a picture that does not open leaves the position where it is.
    const int failures = int(failed.count());
    ASSERT_TRUE(window.set_paths({good, garbage}));
    ASSERT_TRUE(wait_shown(window, shown, 2));
    window.toolButton_Next->click();
    EXPECT_EQ(window.at, 0);
    EXPECT_EQ(failed.count(), failures + 1);
}

TEST_F(PictureWindowTest, StepsGoOnPastAPictureThatFailed)
{
    const QString first = write_picture(QStringLiteral("first.png"), test_picture(64, 48));
    const QString last = write_picture(QStringLiteral("last.png"), test_picture(80, 60));
    // One that the quick check refuses, one that fails only while decoding.
    for (const QString& broken :
         {work.write(QStringLiteral("garbage.jpg"), QByteArray("this is no picture at all")),
          work.write(QStringLiteral("truncated.jpg"), QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(200, '\0'))}) {
        SCOPED_TRACE(broken.toStdString());
        WindowImageViewer window;
        QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
        QSignalSpy failed(&window, &WindowImageViewer::picture_failed);
        ASSERT_TRUE(window.set_paths({first, broken, last}));
        ASSERT_TRUE(wait_shown(window, shown, 1));
        struct Step {
            bool next;
            int failures;  // reported so far
            int at;
            QSize size;    // of the picture on view; empty: none
        };
        const Step steps[] = {{true, 1, 0, {}},          // the broken one is reported, over no picture
                              {true, 1, 2, {80, 60}},    // the next press goes on to the last
                              {false, 2, 2, {}},         // back: the broken one again
                              {false, 2, 0, {64, 48}}};  // and on to the first
        for (const Step& step : steps) {
            (step.next ? window.toolButton_Next : window.toolButton_Previous)->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_loading(); }, 20000));
            EXPECT_EQ(failed.count(), step.failures);
            EXPECT_EQ(window.at, step.at);
            EXPECT_EQ(window.viewer->hasImage(), !step.size.isEmpty());
            if (!step.size.isEmpty()) {
                EXPECT_EQ(window.viewer->pixmap()->size(), step.size);
            }
        }
    }
}

TEST_F(PictureWindowTest, OnlyTheNewestRequestIsShown)
{
    QStringList paths;
    for (int i = 0; i < 6; ++i)
        paths.append(write_picture(QStringLiteral("p%1.png").arg(i), test_picture(1600 + i * 10, 1200)));
    WindowImageViewer window;
    QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
    for (const QString& path : paths)
        ASSERT_TRUE(window.set_paths({path}));
    EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
    ASSERT_TRUE(wait_shown(window, shown, 1));
    QTest::qWait(50);
    ASSERT_EQ(shown.count(), 1) << "stale results are dropped";
    EXPECT_EQ(shown.at(0).at(0).toString(), paths.last());
    EXPECT_EQ(window.viewer->pixmap()->width(), 1650);
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
}

// Another program swaps a named pipe and the picture over one name, again
// and again: the window's quick check, its decode and the view's own open
// each read what they opened, the picture or a refusal, and none waits in
// the pipe's open for ever.
TEST_F(PictureWindowTest, AReaderOfANameSwappedWithAPipeReadsWhatItOpened)
{
    QByteArray jpeg, png;
    for (const auto& [bytes, format] : {std::pair{&jpeg, "JPG"}, std::pair{&png, "PNG"}}) {
        QFile file(write_picture(QStringLiteral("sample.") + QString::fromLatin1(format).toLower(), test_picture(64, 48)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        *bytes = file.readAll();
    }
    QtImageViewer view;
    struct Row {
        const char* name;
        const QByteArray* bytes;
        std::function<bool(const QString&)> read;
    };
    const Row rows[] = {
        {"checked.jpg", &jpeg, [](const QString& p) { return WindowImageViewer::check_picture(p).isEmpty(); }},
        {"decoded.jpg", &jpeg,
         [](const QString& p) { return WindowImageViewer::decode_picture(p).image.size() == QSize(64, 48); }},
        {"decoded.png", &png,
         [](const QString& p) { return WindowImageViewer::decode_picture(p).image.size() == QSize(64, 48); }},
        {"viewed.png", &png,
         [&view](const QString& p) {
             view.clearImage();
             view.open(p);
             return view.hasImage() && view.pixmap()->size() == QSize(64, 48);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = work.file(QString::fromLatin1(row.name));
        SwappedName name(QFile::encodeName(path).toStdString(), row.bytes->toStdString());
        ASSERT_TRUE(name.made());
        testing::internal::CaptureStdout();
        const SwappedName::Outcome got = name.read_repeatedly(2000, [&] { return row.read(path); });
        testing::internal::GetCapturedStdout();
        expect_swaps_survived(got, 2000, "the picture");
    }
}

// A neighbour read ahead is shown only while its name still leads to the
// file that was decoded, unchanged: one put in its place (same size, same
// time, another file), or one written anew, is read again.
TEST_F(PictureWindowTest, APictureReadAheadIsShownOnlyWhileItIsTheSameFile)
{
    const QString first = write_picture(QStringLiteral("first.png"), test_picture(64, 48, Qt::red));
    // Two pictures of the same size in bytes: one colour each, no noise.
    QImage green_picture(80, 60, QImage::Format_RGB32), blue_picture(80, 60, QImage::Format_RGB32);
    green_picture.fill(Qt::green);
    blue_picture.fill(Qt::blue);
    const QString next = write_picture(QStringLiteral("next.bmp"), green_picture);
    const QString other = write_picture(QStringLiteral("other.bmp"), blue_picture);
    ASSERT_EQ(QFileInfo(next).size(), QFileInfo(other).size());
    const auto colour_on_view = [](WindowImageViewer& window) {
        return window.viewer->hasImage() ? window.viewer->image()->pixelColor(40, 30) : QColor();
    };
    struct Row {
        const char* what;
        std::function<void()> change;
        QColor shown;
    };
    const Row rows[] = {
        {"unchanged", [] {}, Qt::green},
        {"another file put in its place, with its size and time",
         [&] {
             const QDateTime when = QFileInfo(next).lastModified();
             QFile moved(other);
             ASSERT_TRUE(moved.open(QIODevice::ReadWrite));
             ASSERT_TRUE(moved.setFileTime(when, QFileDevice::FileModificationTime));
             moved.close();
             ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(next).constData()), 0);
             ASSERT_EQ(QFileInfo(next).lastModified(), when);
         },
         Qt::blue},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WindowImageViewer window;
        QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
        ASSERT_TRUE(window.set_paths({first, next}));
        ASSERT_TRUE(wait_shown(window, shown, 1));
        // The neighbour is read ahead while the first is on view.
        QTest::qWait(1000);
        row.change();
        window.toolButton_Next->click();
        ASSERT_TRUE(wait_shown(window, shown, 2));
        EXPECT_EQ(colour_on_view(window), row.shown);
    }
}

// What a person sees when the picture asked for does not open while the
// window shows another: the bar naming the picture and why, and none of the
// picture before (here all red) under it, whether the new picture was asked
// for by the opener or by a step, and whether it fails at once or while it
// is decoded.
TEST_F(PictureWindowTest, APictureThatDoesNotOpenShowsNoPictureUnderItsBar)
{
    const QString red = write_picture(QStringLiteral("red.png"), test_picture(900, 600, Qt::red));
    const QString garbage = work.write(QStringLiteral("garbage.jpg"), QByteArray("this is no picture at all"));
    const QString truncated =
        work.write(QStringLiteral("truncated.jpg"), QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(200, '\0'));
    // The share of the area's pixels, outside `bar`, that are clearly red.
    const auto red_share = [](const QImage& shot, const QRect& area, const QRect& bar = {}) {
        qint64 reds = 0, all = 0;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2) {
                if (bar.contains(x, y))
                    continue;
                const QColor c = shot.pixelColor(x, y);
                reds += c.red() > 120 && c.red() > 2 * c.green() && c.red() > 2 * c.blue() ? 1 : 0;
                ++all;
            }
        return all ? double(reds) / double(all) : 0.0;
    };
    struct Row {
        const char* name;
        bool by_step;        // a press of "next" in a list; else the opener's set_paths
        QString path;
        const char* title;   // the window's title afterwards
    };
    const Row rows[] = {
        {"opened, refused at once", false, garbage, "garbage.jpg"},
        {"opened, fails while decoding", false, truncated, "truncated.jpg"},
        {"stepped to, refused at once", true, garbage, "red.png"},
        {"stepped to, fails while decoding", true, truncated, "red.png"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WindowImageViewer window;
        QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
        QSignalSpy failed(&window, &WindowImageViewer::picture_failed);
        ASSERT_TRUE(window.set_paths(row.by_step ? QStringList{red, row.path} : QStringList{red}));
        window.setWindowTitle(QStringLiteral("red.png"));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(wait_shown(window, shown, 1));
        QTest::qWait(20);
        const QRect middle = screen::area_in(*window.ImageViewer, window);
        const QImage before = window.grab().toImage();
        ASSERT_GT(red_share(before, middle), 0.5) << "the red picture is on view first";

        if (row.by_step) {
            window.toolButton_Next->click();
        } else {
            QString error;
            if (!window.set_paths({row.path}, &error))
                WindowImageViewer::show_not_opened(&window, row.path, error);  // as the opener does
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_loading() && !window.findChildren<InfoBar*>().isEmpty(); },
                                    20000));
        QTest::qWait(400);  // the bar's entrance
        const QImage after = screen::save_shot(window, QStringLiteral("viewer_window_not_opened_%1").arg(++n));
        InfoBar* bar = window.findChild<InfoBar*>();
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->title(), QFileInfo(row.path).fileName());
        EXPECT_EQ(bar->content(), QStringLiteral("图片加载失败或格式不正确"));
        EXPECT_TRUE(screen::shown_apart(window, {bar}));
        EXPECT_TRUE(screen::texts_fit(*bar));
        EXPECT_EQ(red_share(after, middle, screen::area_in(*bar, window)), 0.0) << "the picture before still shows";
        EXPECT_FALSE(screen::has_detail(after, middle.adjusted(0, 120, 0, 0))) << "something shows under the bar";
        EXPECT_FALSE(window.viewer->hasImage());
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8(row.title));
        EXPECT_EQ(window.path_list.first(), red) << "the list stays on the picture that opened";
    }
}

// The window is white in either kit theme, with the picture in the middle
// between the two chevrons; zoomed, the middle shows a part of the picture
// larger; a picture that does not open shows none, and a bar at the top
// names the file and why, its texts whole.
TEST_F(PictureWindowTest, Screenshots)
{
    const QString path = write_picture(QStringLiteral("photo.jpg"), test_picture(1600, 1000));
    for (const auto& [theme, name] : {std::pair{Theme::LIGHT, "light"}, std::pair{Theme::DARK, "dark"}}) {
        SCOPED_TRACE(name);
        setTheme(theme);
        WindowImageViewer window;
        QSignalSpy shown(&window, &WindowImageViewer::picture_shown);
        ASSERT_TRUE(window.set_paths({path}));
        window.setWindowTitle(QStringLiteral("photo.jpg"));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(wait_shown(window, shown, 1));
        QTest::qWait(20);
        const QRect middle = screen::area_in(*window.ImageViewer, window);
        const QImage whole = screen::save_shot(window, QStringLiteral("viewer_window_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_background(whole, false, screen::area_in(*window.frame_2, window)));
        EXPECT_TRUE(screen::has_background(whole, false, screen::area_in(*window.frame_3, window)));
        EXPECT_TRUE(screen::has_detail(whole, middle)) << "the picture";
        EXPECT_TRUE(screen::has_detail(whole, screen::area_in(*window.toolButton_Previous, window))) << "the chevron";
        EXPECT_TRUE(screen::has_detail(whole, screen::area_in(*window.toolButton_Next, window))) << "the chevron";
        EXPECT_TRUE(screen::shown_apart(window, {window.toolButton_Previous, window.ImageViewer, window.toolButton_Next}));
        // Zoomed into a region.
        window.viewer->zoomStack = {QRectF(600, 350, 400, 300)};
        window.viewer->updateViewer();
        QTest::qWait(20);
        const QImage zoomed = screen::save_shot(window, QStringLiteral("viewer_window_zoomed_%1").arg(QLatin1String(name)));
        EXPECT_TRUE(screen::has_detail(zoomed, middle));
        EXPECT_NE(zoomed.copy(middle), whole.copy(middle)) << "the zoom shows another view";
        // A step to a picture that does not open: the bar saying so.
        window.path_list.append(work.write(QStringLiteral("broken.jpg"), QByteArray("no picture")));
        window.loadNextImage();
        QTest::qWait(400);  // the bar's entrance
        const QImage failure = screen::save_shot(window, QStringLiteral("viewer_window_failure_%1").arg(QLatin1String(name)));
        InfoBar* bar = window.findChild<InfoBar*>();
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->title(), QStringLiteral("broken.jpg"));
        EXPECT_TRUE(screen::shown_apart(window, {bar}));
        EXPECT_LT(screen::area_in(*bar, window).top(), window.height() / 4) << "the bar stands at the top";
        EXPECT_TRUE(screen::texts_fit(*bar));
        EXPECT_FALSE(screen::has_detail(failure, screen::area_in(*window.ImageViewer, window).adjusted(0, 120, 0, 0)))
            << "the last picture stays under the bar";
    }
    setTheme(Theme::LIGHT);
}
