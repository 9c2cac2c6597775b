// The item menu, the clipboard and the drag data of the icon grid.

#include "grid_fixture.h"
#include "modes_hold_for_root.h"

#include "fluent/info_bar.h"

#include "modules/libs/viewer/qt_image_viewer.h"
#include "modules/libs/viewer/window_image_viewer.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/window_utils/media_player/window_media_player.h"
#include "platform/file_manager.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using namespace gridtest;

namespace {

// A JPEG's bytes, with the offset of its scan (the SOS marker).
std::pair<QByteArray, qsizetype> jpeg_bytes()
{
    QImage image(120, 80, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor((x * 7) % 256, (y * 5) % 256, (x * y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return {bytes, bytes.indexOf(QByteArray("\xFF\xDA", 2))};
}

// Every header segment of the picture (size, tables), then the file ends
// where the scan would start.
QByteArray jpeg_cut_before_its_scan()
{
    const auto [bytes, scan] = jpeg_bytes();
    return bytes.left(scan);
}

// The whole file, but the scan's header names nine colour components.
QByteArray jpeg_with_a_garbled_scan()
{
    auto [bytes, scan] = jpeg_bytes();
    bytes[scan + 4] = 9;
    return bytes;
}

class GridMenu : public GridTest {
protected:
    void SetUp() override
    {
        GridTest::SetUp();
        grid = std::make_unique<ImageListWidget>(170, true);
        grid->resize(800, 600);
        a = save_picture(folder + QStringLiteral("/a b.png"), solid(40, 30, Qt::red));
        b = save_picture(folder + QStringLiteral("/b.png"), solid(40, 30, Qt::green));
        for (const QString& f : {a, b})
            grid->addImageItem(make_item_dict(hit(f), grid->count()));
    }
    void TearDown() override { ImageListWidget::set_menu_runner({}); }

    // Opens the menu on item `row`; `choose` picks the entry (by text) after
    // `meanwhile` ran while the menu was open. Returns the entries shown.
    QStringList open_menu(int row, const QString& choose = {}, std::function<void()> meanwhile = {})
    {
        QStringList texts;
        ImageListWidget::set_menu_runner([&](QMenu& menu, const QPoint&) -> QAction* {
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                texts.append(action->text());
                if (action->text() == choose)
                    chosen = action;
            }
            if (meanwhile)
                meanwhile();
            return chosen;
        });
        grid->showContextMenu(grid->visualItemRect(grid->item(row)).center());
        return texts;
    }

    std::unique_ptr<ImageListWidget> grid;
    QString a;
    QString b;
};

}  // namespace

TEST_F(GridMenu, EntriesAndNoMenuBesideTheItems)
{
    EXPECT_EQ(open_menu(0), (QStringList{QStringLiteral("以图搜图"), QStringLiteral("查看大图或双击打开"),
                                         QStringLiteral("默认应用打开"), QStringLiteral("在资源管理器中打开"),
                                         QStringLiteral("复制文件")}));
    grid->gallery_search = false;
    EXPECT_EQ(open_menu(0).value(0), QStringLiteral("查看大图或双击打开"));
    EXPECT_EQ(open_menu(0).size(), 4);

    bool opened = false;
    ImageListWidget::set_menu_runner([&opened](QMenu&, const QPoint&) -> QAction* {
        opened = true;
        return nullptr;
    });
    grid->showContextMenu(QPoint(790, 590));
    EXPECT_FALSE(opened);

    const int children = grid->children().size();
    for (int i = 0; i < 100; ++i)
        open_menu(i % 2);
    EXPECT_EQ(grid->children().size(), children);
}

// Every entry acts on the item under the pointer, with the record taken when
// the menu opened, also when a reply refilled the grid meanwhile.
TEST_F(GridMenu, EntriesActOnTheItemTheMenuOpenedOn)
{
    QStringList shown;
    QStringList opened;
    file_manager::ScopedActions recorder({[&shown](const QString& p) { shown.append(p); },
                                          [&opened](const QString& p) { opened.append(p); }, {}});
    QSignalSpy search(grid.get(), &ImageListWidget::itemGallerySearch);
    grid->item(1)->setSelected(true);

    open_menu(0, QStringLiteral("以图搜图"));
    ASSERT_EQ(search.count(), 1);
    EXPECT_EQ(search.at(0).at(0).toString(), a);

    auto refill = [this] {
        grid->clear();
        grid->addImageItem(make_item_dict(hit(b), 0));
    };
    open_menu(0, QStringLiteral("在资源管理器中打开"), refill);
    EXPECT_EQ(shown, QStringList{a});  // the file with a blank, resolved
    open_menu(0, QStringLiteral("默认应用打开"), [this] { grid->clear(); });
    grid->addImageItem(make_item_dict(hit(a), 0));
    EXPECT_EQ(opened, QStringList{b});

    open_menu(0, QStringLiteral("复制文件"), [this] { grid->clear(); });
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(a)});
    EXPECT_FALSE(data->formats().contains(QStringLiteral("text/plain")));
    EXPECT_EQ(data->data(QStringLiteral("x-special/gnome-copied-files")),
              QByteArray("copy\n") + QUrl::fromLocalFile(a).toEncoded());

    // A deleted file: revealing and opening do nothing.
    shown.clear();
    opened.clear();
    grid->clear();
    grid->addImageItem(make_item_dict(hit(b), 0));
    QFile::remove(b);
    open_menu(0, QStringLiteral("在资源管理器中打开"));
    open_menu(0, QStringLiteral("默认应用打开"));
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(GridMenu, ClicksAndSelections)
{
    QSignalSpy clicked(grid.get(), &ImageListWidget::itemClickedSignal);
    QSignalSpy selected(grid.get(), &ImageListWidget::itemSelectedSignal);
    grid->handleItemClicked(grid->item(1));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toMap().value(QStringLiteral("imagePath")).toString(), b);

    grid->item(0)->setSelected(true);
    grid->item(1)->setSelected(true);
    ASSERT_GE(selected.count(), 1);
    EXPECT_EQ(selected.last().at(0).toStringList().size(), 2);
    const int before = selected.count();
    grid->clearSelection();
    EXPECT_EQ(selected.count(), before);  // an empty selection reports nothing
}

TEST_F(GridMenu, DragDataIsOneResolvedUrlPerItem)
{
    // A relative path and a link both drag as the real file.
    const QString link = folder + QStringLiteral("/link.png");
    ASSERT_TRUE(QFile::link(a, link));
    QDir::setCurrent(folder);
    const QString relative = QStringLiteral("./sub/../b.png");
    grid->addImageItem(make_item_dict(hit(link), 2));
    grid->addImageItem(make_item_dict(hit(relative), 3));
    grid->addImageItem(make_item_dict(hit(a), 4));
    QDir::setCurrent(work.path());
    ASSERT_EQ(grid->count(), 5);

    // mimeData resolves against the working folder of the moment.
    QDir::setCurrent(folder);
    std::unique_ptr<QMimeData> data(grid->mimeData({grid->item(2), grid->item(3), grid->item(0), grid->item(4)}));
    QDir::setCurrent(work.path());
    EXPECT_EQ(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(a),
                                          QUrl::fromLocalFile(a)}));
    EXPECT_EQ(data->formats(), QStringList{QStringLiteral("text/uri-list")});
    std::unique_ptr<QMimeData> none(grid->mimeData({}));
    EXPECT_TRUE(none->urls().isEmpty());

    // The grid itself takes no drop of them (only its own item format).
    // (The list's model answers with the widget's own types.)
    EXPECT_FALSE(grid->model()->mimeTypes().contains(QStringLiteral("text/uri-list")));
}

TEST_F(GridMenu, ConstructionFixesLookAndInput)
{
    EXPECT_EQ(grid->viewMode(), QListView::IconMode);
    EXPECT_EQ(grid->movement(), QListView::Static);
    EXPECT_TRUE(grid->dragEnabled());
    EXPECT_EQ(grid->dragDropMode(), QAbstractItemView::DragDrop);
    EXPECT_EQ(grid->defaultDropAction(), Qt::CopyAction);
    EXPECT_EQ(grid->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(grid->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(grid->iconSize(), QSize(170, 170));
}

// Double-click (and "查看大图或双击打开"): pictures in the grid's one picture
// window, videos in a player that the next video replaces.
TEST_F(GridMenu, OpeningPicturesAndVideos)
{
    const QString upper = save_picture(folder + QStringLiteral("/UP.JPG"), solid(64, 48, Qt::red), "JPG");
    const QString broken = work.write(QStringLiteral("图库/broken.jpg"), "not a picture");
    const QString text = work.write(QStringLiteral("图库/notes.txt"), "x");
    const QString bare = work.write(QStringLiteral("图库/noext"), "x");
    const QString clip = save_video(folder + QStringLiteral("/clip.avi"), 32, 24, {Qt::red, Qt::blue});
    const QString capital = work.write(QStringLiteral("图库/other.MP4"), QByteArray(64, 'v'));
    auto record = [](const QString& path, QVariant second = {}) {
        return QVariantMap{{QStringLiteral("imagePath"), path}, {QStringLiteral("frame_second"), second}};
    };
    const int windows = QApplication::topLevelWidgets().size();  // the grid itself among them

    // The grid's window is retitled and shown once the picture is on view.
    WindowImageViewer* viewer = grid->viewer();
    QSignalSpy ended(viewer, &WindowImageViewer::picture_shown);
    QSignalSpy failed(viewer, &WindowImageViewer::picture_failed);
    auto open_and_wait = [&](const QString& path) {
        const qsizetype before = ended.count() + failed.count();
        grid->open_record(record(path));
        return QTest::qWaitFor([&] { return ended.count() + failed.count() > before && !viewer->is_loading(); },
                               20000);
    };
    auto reasons_logged = [&] {
        int lines = 0;
        for (const QString& line : work.log_lines())
            lines += line.contains(QStringLiteral("showImageDoubleClicked:图片加载失败或格式不正确")) ? 1 : 0;
        return lines;
    };

    // A picture that does not open, while the window is hidden: nothing shows.
    grid->open_record(record(broken));
    EXPECT_FALSE(viewer->isVisible());
    EXPECT_EQ(reasons_logged(), 1);

    // JPEGs whose start passes the quick check but whose data cannot be
    // decoded: the hidden window stays hidden and untitled, the reason is
    // logged.
    const QStringList undecodable = {work.write(QStringLiteral("图库/cut.jpg"), jpeg_cut_before_its_scan()),
                                     work.write(QStringLiteral("图库/garbled.jpg"), jpeg_with_a_garbled_scan())};
    for (const QString& path : undecodable) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(open_and_wait(path));
        EXPECT_FALSE(viewer->isVisible());
        EXPECT_NE(viewer->windowTitle(), QFileInfo(path).fileName());
    }
    EXPECT_EQ(reasons_logged(), 3);

    ASSERT_TRUE(open_and_wait(upper));
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("UP.JPG"));
    EXPECT_EQ(viewer->path_list, QStringList{upper});
    // The open window shows no picture under the name of the one asked
    // for, whether the file is refused at once or fails while decoding; its
    // list stays on the picture that opened.
    grid->open_record(record(broken));
    EXPECT_FALSE(viewer->viewer->hasImage());
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("broken.jpg"));
    for (const QString& path : undecodable) {
        ASSERT_TRUE(open_and_wait(upper));
        ASSERT_TRUE(open_and_wait(path));
        EXPECT_FALSE(viewer->viewer->hasImage()) << path.toStdString();
        EXPECT_EQ(viewer->windowTitle(), QFileInfo(path).fileName());
    }
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->path_list, QStringList{upper});
    EXPECT_EQ(reasons_logged(), 6);

    // Neither list, or gone: nothing at all.
    const int with_viewer = QApplication::topLevelWidgets().size();
    grid->open_record(record(text));
    grid->open_record(record(bare));
    QFile::remove(upper);
    grid->open_record(record(upper));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), with_viewer);
    EXPECT_EQ(grid->media_player(), nullptr);

    // Videos: a second one replaces the first player.
    grid->open_record(record(clip));
    QPointer<WindowMediaPlayer> first = grid->media_player();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame_second, 0);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("clip.avi"));
    grid->open_record(record(capital, 12));
    ASSERT_TRUE(grid->media_player());
    EXPECT_EQ(grid->media_player()->frame_second, 12);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    QPointer<WindowMediaPlayer> second = grid->media_player();
    grid.reset();  // the grid's windows go with it
    EXPECT_FALSE(second);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows - 1);
}

// A picture that does not open says so in the window, with the words its
// file's row uses: over the window the grid is in while the picture window
// is hidden, over the picture window when it is on view.
TEST_F(GridMenu, APictureThatDoesNotOpenIsToldInTheWindow)
{
    QWidget host;
    host.resize(900, 700);
    auto* in_window = new ImageListWidget(170, true, &host);
    in_window->resize(800, 600);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    WindowImageViewer* viewer = in_window->viewer();
    const auto open = [&](const QString& path) {
        in_window->open_record({{QStringLiteral("imagePath"), path}, {QStringLiteral("frame_second"), QVariant()}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer->is_loading(); }, 20000));
    };
    // The newest bar over `parent` as "<title> | <content>" ("" for none).
    const auto told_over = [](QWidget* parent) {
        const QList<InfoBar*> bars = parent->findChildren<InfoBar*>(Qt::FindDirectChildrenOnly);
        return bars.isEmpty() ? QString() : bars.last()->title() + QStringLiteral(" | ") + bars.last()->content();
    };
    const auto clear_bars = [](QWidget* parent) {
        for (InfoBar* bar : parent->findChildren<InfoBar*>(Qt::FindDirectChildrenOnly))
            bar->close();  // and it deletes itself
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    const QString closed = folder + QStringLiteral("/closed");
    QDir().mkpath(closed);
    const QString shut_in = save_picture(closed + QStringLiteral("/inside.png"), solid(40, 30, Qt::blue));
    const QString locked = save_picture(folder + QStringLiteral("/locked.png"), solid(40, 30, Qt::blue));
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
    ASSERT_TRUE(QFile::setPermissions(closed, QFileDevice::Permissions()));
    struct Reopen {
        QString path;
        ~Reopen() { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); }
    } reopen{closed};
    struct Case {
        const char* name;
        QString path;
        const char* reason;
    };
    const Case cases[] = {
        {"not a picture", work.write(QStringLiteral("图库/broken.jpg"), "not a picture"), "图片加载失败或格式不正确"},
        {"no scan to decode", work.write(QStringLiteral("图库/cut.jpg"), jpeg_cut_before_its_scan()),
         "图片加载失败或格式不正确"},
        {"a file this user may not read", locked, "没有读取该文件的权限"},
        {"in a folder this user may not open", shut_in, "没有读取该文件的权限"},
    };
    {
        ModesHoldForRoot modes;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            clear_bars(&host);
            open(c.path);
            EXPECT_FALSE(viewer->isVisible());
            EXPECT_EQ(told_over(&host), QFileInfo(c.path).fileName() + QStringLiteral(" | ") + QString::fromUtf8(c.reason));
        }
        // Gone: nothing to say.
        clear_bars(&host);
        open(folder + QStringLiteral("/gone.png"));
        EXPECT_EQ(told_over(&host), QString());
    }

    // With the picture window on view, it tells it once, over no picture and
    // under the failed picture's name, whether the file is refused at once or
    // fails while decoding.
    for (const Case& c : {cases[0], cases[1]}) {
        SCOPED_TRACE(c.name);
        open(a);
        ASSERT_TRUE(viewer->isVisible());
        ASSERT_TRUE(viewer->viewer->hasImage());
        clear_bars(&host);
        clear_bars(viewer);
        open(c.path);
        EXPECT_EQ(told_over(viewer), QFileInfo(c.path).fileName() + QStringLiteral(" | ") + QString::fromUtf8(c.reason));
        EXPECT_EQ(viewer->findChildren<InfoBar*>(Qt::FindDirectChildrenOnly).size(), 1);
        EXPECT_EQ(told_over(&host), QString());
        EXPECT_FALSE(viewer->viewer->hasImage()) << "the picture before stays under the bar";
        EXPECT_EQ(viewer->windowTitle(), QFileInfo(c.path).fileName());
    }
    viewer->close();
}
