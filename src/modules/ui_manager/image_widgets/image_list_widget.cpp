#include "modules/ui_manager/image_widgets/image_list_widget.h"

#include "modules/libs/core/thumbnail_paths.h"
#include "fluent/round_menu.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/viewer/window_image_viewer.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/media_player/window_media_player.h"
#include "modules/ui_manager/image_widgets/tile_icon.h"
#include "platform/file_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QDrag>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>

#include <exception>

namespace {

const QString kStopLine = QStringLiteral("addImageItem Processing stopped by stop event.");
// Where an item keeps the id of its tile in the grid's tile store.
constexpr int kTileIdRole = Qt::UserRole + 1;

ImageListWidget::MenuRunner& menu_runner()
{
    static ImageListWidget::MenuRunner runner;
    return runner;
}

QString image_path_of(const QVariantMap& record)
{
    return record.value(QStringLiteral("imagePath")).toString();
}

// Nothing is there (gone, or a link to nothing). A file in a folder this
// user may not search may well be there: opening it says why it does not.
bool nothing_at(const QString& path)
{
    return !QFileInfo::exists(path) && !check_regular_file(path).denied;
}

}  // namespace

QMimeData* file_urls_mime_data(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    urls.reserve(paths.size());
    QByteArray gnome = QByteArrayLiteral("copy");
    for (const QString& path : paths) {
        const QUrl url = QUrl::fromLocalFile(path);
        urls.append(url);
        gnome += '\n' + url.toEncoded();
    }
    data->setUrls(urls);
    data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    return data;
}

void ImageListWidget::set_menu_runner(MenuRunner runner)
{
    menu_runner() = std::move(runner);
}

ImageListWidget::ImageListWidget(int size, bool gallery_search_, QWidget* parent)
    : QListWidget(parent), gallery_search(gallery_search_)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ImageListWidget::showContextMenu);
    setFlow(QListView::LeftToRight);
    setViewMode(QListView::IconMode);
    setIconSize(QSize(size, size));
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSpacing(5);
    setUniformItemSizes(true);
    setFrameShadow(QFrame::Raised);
    connect(this, &QListWidget::itemClicked, this, &ImageListWidget::handleItemClicked);
    connect(this, &QListWidget::itemDoubleClicked, this, &ImageListWidget::showImageDoubleClicked);
    connect(this, &QListWidget::itemSelectionChanged, this, &ImageListWidget::handleItemSelectionChanged);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // After the view mode and the movement, which switch dragging off.
    setDragEnabled(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setFocusPolicy(Qt::NoFocus);
    setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
    render_pool_ = new QThreadPool(this);
    render_pool_->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    tiles_ = std::make_shared<TileStore>(viewport(), render_pool_);
    // A tile rendered when first painted (past the first screen of a page)
    // that cannot be rendered: its record makes no item after all.
    tiles_->on_failed([this](quint64 id) {
        for (int row = count() - 1; row >= 0; --row) {
            QListWidgetItem* candidate = item(row);
            if (candidate->data(kTileIdRole).toULongLong() != id)
                continue;
            logger().error(QStringLiteral("addImageItem: ") + image_path_of(record_of(candidate))
                           + QStringLiteral(" no tile"));
            delete takeItem(row);
            return;
        }
    });
    // The grid's windows have no parent: they close with the application,
    // whenever the grid itself goes.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (viewer_)
                viewer_->close();
            if (media_player_)
                media_player_->close();
        });
    }
}

ImageListWidget::~ImageListWidget()
{
    // Before the widget starts going: no tile may arrive at a half-gone view.
    tiles_->detach();
    render_pool_->clear();
    render_pool_->waitForDone();
    // The grid's windows go with it (never from inside their own signals:
    // this is the grid's destructor).
    delete media_player_.data();
}

WindowMediaPlayer* ImageListWidget::media_player() const
{
    return media_player_.data();
}

WindowImageViewer* ImageListWidget::viewer()
{
    if (!viewer_) {
        viewer_ = std::make_unique<WindowImageViewer>();
        // The picture this grid opened is retitled and shown only once it
        // is on view: a file whose header looked right but whose data does
        // not decode leaves a hidden window hidden, and a window on view
        // shows no picture, under the failed one's name, with the reason.
        connect(viewer_.get(), &WindowImageViewer::picture_shown, this, [this](const QString& path) {
            if (path != opening_)
                return;
            opening_.clear();
            viewer_->setWindowTitle(QFileInfo(path).fileName());
            viewer_->show();
        });
        connect(viewer_.get(), &WindowImageViewer::picture_failed, this,
                [this](const QString& path, const QString& error) {
                    if (path != opening_)
                        return;
                    opening_.clear();
                    logger().error(QStringLiteral("showImageDoubleClicked:") + error);
                    // A window on view says it over its picture itself.
                    if (!viewer_->isVisible())
                        tell_not_opened(path, error);
                });
    }
    return viewer_.get();
}

void ImageListWidget::scroll_bar_off()
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ImageListWidget::update_icon_sizes(int new_size, int new_size2)
{
    setIconSize(QSize(new_size, new_size2));
}

void ImageListWidget::select_all_items()
{
    selectAll();
}

QVariantMap ImageListWidget::record_of(const QListWidgetItem* item)
{
    return item ? item->data(Qt::UserRole).toMap() : QVariantMap();
}

void ImageListWidget::addImageItem(const ItemDict& item_dict)
{
    try {
        const std::optional<PreparedItem> prepared = prepare_item(item_dict, thumbnails_switched_on());
        if (!prepared) {
            logger().error(QStringLiteral("addImageItem: ") + item_dict.imagePath + QStringLiteral(" no tiles"));
            return;
        }
        add_prepared_item(std::move(*prepared));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("addImageItem: ") + item_dict.imagePath + QLatin1Char(' ')
                       + QString::fromUtf8(e.what()));
    }
}

bool ImageListWidget::add_prepared_item(PreparedItem prepared)
{
    if (prepared.stop && prepared.stop->load()) {
        oriventa::console_line(kStopLine);
        return false;
    }
    const ItemDict& record = prepared.item;
    try {
        // A file still waiting for the scan has no stored name yet: its tile
        // has no text (its tooltip names its path).
        const QString name = get_file_name(record.file_name);
        const quint64 id = tiles_->new_id();
        if (!prepared.plain.isNull())
            tiles_->insert(id, std::move(prepared.plain));
        // Normal mode paints the badged tile, Selected the plain one.
        const QIcon icon(new TileIconEngine(tiles_, id, record));
        QListWidgetItem* item = nullptr;
        if (!record.is_left) {
            item = new QListWidgetItem(icon, name, this);
        } else {
            item = new QListWidgetItem(this);
            item->setIcon(icon);
        }
        item->setData(Qt::UserRole, item_click_dict(record));
        item->setData(kTileIdRole, id);
        item->setToolTip(tooltip_html(record.tooltip));
        setSortingEnabled(false);
        return true;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("addImageItem: ") + record.imagePath + QLatin1Char(' ')
                       + QString::fromUtf8(e.what()));
        return false;
    }
}

void ImageListWidget::handleItemClicked(QListWidgetItem* item)
{
    if (item)
        emit itemClickedSignal(record_of(item));
}

void ImageListWidget::showImageDoubleClicked(QListWidgetItem* item)
{
    if (item)
        open_record(record_of(item));
}

void ImageListWidget::open_record(const QVariantMap& record)
{
    const QString path = image_path_of(record);
    if (path.isEmpty() || nothing_at(path))
        return;
    if (is_picture_file(path))
        show_image(path);
    else if (is_video_file(path))
        show_video(path, record.value(QStringLiteral("frame_second")));
}

void ImageListWidget::handleItemDoubleClicked(QListWidgetItem* item)
{
    if (item)
        open_record_with_default_app(record_of(item));
}

void ImageListWidget::open_record_with_default_app(const QVariantMap& record)
{
    const QString path = image_path_of(record);
    if (!path.isEmpty() && QFileInfo::exists(path))
        file_manager::open_path(resolved_path(path));
}

void ImageListWidget::show_image(const QString& imagePath)
{
    try {
        WindowImageViewer* window = viewer();
        // The window checks at once that the file opens and decodes it off
        // the GUI thread; a file that does not open leaves it as it was.
        // Title and showing follow the decode (viewer()).
        QString error;
        if (!window->set_paths({imagePath}, &error)) {
            logger().error(QStringLiteral("showImageDoubleClicked:") + error);
            tell_not_opened(imagePath, error);
            return;
        }
        opening_ = imagePath;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("showImageDoubleClicked:") + QString::fromUtf8(e.what()));
    }
}

void ImageListWidget::tell_not_opened(const QString& imagePath, const QString& reason)
{
    // Where the person looks: over the picture window when it is on view
    // (it then shows no picture), else over the window of this grid.
    WindowImageViewer::show_not_opened(
        viewer_ && viewer_->isVisible() ? static_cast<QWidget*>(viewer_.get()) : window(), imagePath, reason);
}

void ImageListWidget::show_video(const QString& video_path, const QVariant& frame_second)
{
    bool ok = false;
    const int second = frame_second.isNull() ? 0 : frame_second.toInt(&ok);
    if (media_player_) {
        // Stopped and released later, from the event loop.
        media_player_->videoWidget->stop();
        media_player_->close();
        media_player_->deleteLater();
    }
    media_player_ = new WindowMediaPlayer(video_path, ok ? second : 0);
    media_player_->show();
}

void ImageListWidget::handleItemSelectionChanged()
{
    const QList<QListWidgetItem*> items = selectedItems();
    if (items.isEmpty())
        return;
    QStringList paths;
    paths.reserve(items.size());
    for (const QListWidgetItem* item : items)
        paths.append(resolved_path(image_path_of(record_of(item))));
    emit itemSelectedSignal(paths);
}

void ImageListWidget::showContextMenu(const QPoint& pos)
{
    QListWidgetItem* item = itemAt(pos);
    if (!item)
        return;
    // The record, not the item: a reply that refills the grid while the menu
    // is open deletes the item, and the chosen entry must still act on what
    // the user clicked.
    const QVariantMap record = record_of(item);
    // The kit's menu: it draws its own opaque panel in the kit's theme, where
    // the window's sheet would leave a plain menu transparent over the grid.
    RoundMenu menu(this);
    QPointer<ImageListWidget> self(this);
    auto add = [&menu, &self, record](const QString& text, void (ImageListWidget::*action)(const QVariantMap&)) {
        QAction* entry = menu.addAction(text);
        QObject::connect(entry, &QAction::triggered, &menu, [self, record, action] {
            if (self)
                (self.data()->*action)(record);
        });
    };
    if (gallery_search)
        add(QStringLiteral("以图搜图"), &ImageListWidget::searchPath);
    add(QStringLiteral("查看大图或双击打开"), &ImageListWidget::open_record);
    add(QStringLiteral("默认应用打开"), &ImageListWidget::open_record_with_default_app);
    add(QStringLiteral("在资源管理器中打开"), &ImageListWidget::open_file);
    add(QStringLiteral("复制文件"), &ImageListWidget::copyFileToClipboard);
    if (menu_runner()) {
        if (QAction* chosen = menu_runner()(menu, QCursor::pos()))
            chosen->trigger();
    } else {
        menu.exec(QCursor::pos());  // a chosen entry triggers inside
    }
}

void ImageListWidget::searchPath(const QVariantMap& record)
{
    emit itemGallerySearch(image_path_of(record));
}

void ImageListWidget::open_file(const QVariantMap& record)
{
    const QString path = image_path_of(record);
    if (!path.isEmpty() && QFileInfo::exists(path))
        openInFolder(path);
}

void ImageListWidget::openInFolder(const QString& imagePath)
{
    file_manager::show_item(resolved_path(imagePath));
}

void ImageListWidget::copyFileToClipboard(const QVariantMap& record)
{
    QApplication::clipboard()->setMimeData(file_urls_mime_data({image_path_of(record)}));
}

void ImageListWidget::copyPath(const QVariantMap& record)
{
    QApplication::clipboard()->setText(image_path_of(record));
}

void ImageListWidget::copyFile(const QVariantMap& record)
{
    const QImage image(image_path_of(record));
    auto* data = new QMimeData;
    data->setImageData(image);
    QApplication::clipboard()->setMimeData(data);
}

void ImageListWidget::show_file(const QVariantMap& record)
{
    open_record_with_default_app(record);
}

QMimeData* ImageListWidget::mimeData(const QList<QListWidgetItem*>& items) const
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    urls.reserve(items.size());
    for (const QListWidgetItem* item : items)
        urls.append(QUrl::fromLocalFile(resolved_path(image_path_of(record_of(item)))));
    data->setUrls(urls);
    return data;
}

void ImageListWidget::startDrag(Qt::DropActions supportedActions)
{
    Q_UNUSED(supportedActions);
    auto* drag = new QDrag(this);
    drag->setMimeData(mimeData(selectedItems()));
    drag->exec(Qt::CopyAction);
}
