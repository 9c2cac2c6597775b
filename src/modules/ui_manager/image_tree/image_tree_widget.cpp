/*
 * Shows the library folders as a tree, adds sub-folders as folders are clicked, and fills the
 * picture grid with the clicked folder's files. A click is answered from the cache when the folder
 * is unchanged; otherwise a listing runs on the tree's own pool and posts its results back to the
 * tree. Each click takes a new number, and a result may reach the grid only while its number is
 * the latest, though it can still enter the cache. Deletion first disables the folder's item and
 * stops its listings, then drops what the tree holds of the folder once success is reported.
 */
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "platform/thread_post.h"

#include "fluent/round_menu.h"
#include "modules/db_manager/folder_path.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/utils.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_tree/folder_listing.h"
#include "modules/ui_manager/image_widgets/grid_records.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/window_utils/maintenance/folder_deletion.h"
#include "platform/file_manager.h"
#include "resources/resources_rc.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <exception>

namespace {

const QString kFolderIcon = QStringLiteral(":/icons/images/icons/cil-folder.png");

// Shared by all trees of the process. While it is empty, delete_folder opens the deletion window
// instead.
ImageTreeWidget::FolderDeleter& folder_deleter()
{
    static ImageTreeWidget::FolderDeleter deleter;
    return deleter;
}

ImageTreeWidget::MenuRunner& tree_menu_runner()
{
    static ImageTreeWidget::MenuRunner runner;
    return runner;
}

// The label of a library folder: its last component, "/" for the root.
QString folder_label(const QString& canonical)
{
    const QString name = QFileInfo(canonical).fileName();
    return name.isEmpty() ? QStringLiteral("/") : name;
}

}  // namespace

void ImageTreeWidget::set_folder_deleter(FolderDeleter deleter)
{
    folder_deleter() = std::move(deleter);
}

void ImageTreeWidget::set_menu_runner(MenuRunner runner)
{
    tree_menu_runner() = std::move(runner);
}

ImageTreeWidget::ImageTreeWidget(QWidget* ui_, QFrame* TreeWidget_frame_picture,
                                 ImageWidgetPictureButton* image_widget_picture_, QWidget* parent)
    : QTreeWidget(parent), ui(ui_), treeWidget_frame(TreeWidget_frame_picture),
      image_widget_picture(image_widget_picture_)
{
    init_resources();  // the folder and branch icons
    setHeaderHidden(true);
    connect(this, &QTreeWidget::itemClicked, this, &ImageTreeWidget::treeItemClicked);
    setFrameShadow(QFrame::Raised);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ImageTreeWidget::tree_Widget_Item_fun);
    if (treeWidget_frame) {
        auto* layout = new QVBoxLayout;
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(this);
        if (treeWidget_frame->layout()) {
            // A QWidget takes only one layout, so with one already present the new layout is
            // dropped and the tree joins the existing one. Deleting a layout does not delete its
            // widgets.
            delete layout;
            treeWidget_frame->layout()->addWidget(this);
        } else {
            treeWidget_frame->setLayout(layout);
        }
    }
    root = invisibleRootItem();
    // A pool of its own lets shutdown() wait for this tree's listings without waiting for other
    // work in the process.
    threadpool_ = new QThreadPool(this);
    setStyleSheet(QStringLiteral(
        "QTreeView::branch:closed:has-children {border-image: none;image: url(:/icons/images/icons/cil-arrow-top2.png);}"
        "QTreeView::branch:open:has-children {border-image: none;image: url(:/icons/images/icons/cil-arrow-bottom.png);}"));
    // Ends the listings while the application object still exists; the destructor's later call
    // then finds nothing left to stop.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ImageTreeWidget::shutdown);
}

ImageTreeWidget::~ImageTreeWidget()
{
    // Listings hold a plain pointer to the tree, so they must end before its members go.
    shutdown();
    // The deletion window is the tree's (it has no parent); its worker is not.
    delete process_window_del.data();
}

// Raises the cancel flags first, so a running listing stops at its next entry instead of reading a
// large folder to the end while the wait blocks. Queued work is then dropped. Results already
// posted find no entry in listings_ and are ignored.
void ImageTreeWidget::shutdown()
{
    for (const Listing& listing : std::as_const(listings_))
        listing.cancel->store(true);
    listings_.clear();
    threadpool_->clear();
    threadpool_->waitForDone();
}

QString ImageTreeWidget::item_path(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kPathRole).toString() : QString();
}

QString ImageTreeWidget::item_folder_path(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kFolderPathRole).toString() : QString();
}

QString ImageTreeWidget::item_folder_id(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kFolderIdRole).toString() : QString();
}

QTreeWidgetItem* ImageTreeWidget::library_item(const QString& folder_path) const
{
    const QString canonical = resolve_folder_path(folder_path);
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        if (item_path(item) == canonical)
            return item;
    }
    return nullptr;
}

void ImageTreeWidget::add_folder_picture(const QVariant& folder_id, const QString& folder_path)
{
    // Spares resolving a path that is already listed as written; the second check catches another
    // spelling of a listed folder.
    if (folder_path.isEmpty() || folder_picture.contains(folder_path))
        return;
    try {
        const QString canonical = resolve_folder_path(folder_path);
        if (folder_picture.contains(canonical))
            return;
        const QString label = folder_label(canonical);
        auto* item = new QTreeWidgetItem;
        item->setText(0, QFileInfo(canonical).isDir() ? label : label + QStringLiteral("  不存在"));
        item->setIcon(0, QIcon(kFolderIcon));
        // Kept as text here; populate_thread turns it back into a number, and text that is no
        // number gives 0.
        item->setData(0, kFolderIdRole, folder_id.toString());
        item->setData(0, kFolderPathRole, canonical);
        item->setData(0, kPathRole, canonical);
        item->setToolTip(0, tooltip_html(canonical));
        root->addChild(item);
        item->setExpanded(true);
        folder_picture.append(canonical);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("add_folder_picture ") + QString::fromUtf8(e.what()));
    }
}

void ImageTreeWidget::tree_Widget_Item_fun(const QPoint& pos)
{
    QTreeWidgetItem* item = itemAt(pos);
    if (!item)
        return;
    try {
        const QString path = item_path(item);
        if (!folder_picture.contains(resolve_folder_path(path)))
            return;  // library folders only, not their sub-folders
        // process_trigger acts on the current item, so the item under the pointer must become
        // current first.
        setCurrentItem(item);
        // The kit's menu: it draws its own opaque panel in the kit's theme,
        // where the window's sheet would leave a plain menu transparent.
        RoundMenu menu(this);
        // process_trigger recognises the entries by these exact texts; a change here needs the
        // same change there.
        for (const char* text : {"更新可搜索图片", "更新文件夹", "在资源管理器中打开", "在软件内删除文件夹"})
            menu.addAction(QString::fromUtf8(text));
        connect(&menu, &QMenu::triggered, this, &ImageTreeWidget::process_trigger);
        if (tree_menu_runner()) {
            // A runner only returns its choice, so the action is triggered here; exec() triggers
            // it by itself.
            if (QAction* chosen = tree_menu_runner()(menu, QCursor::pos()))
                chosen->trigger();
        } else {
            menu.exec(QCursor::pos());
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("tree_Widget_Item_fun ") + QString::fromUtf8(e.what()));
    }
}

void ImageTreeWidget::process_trigger(QAction* action)
{
    QTreeWidgetItem* item = currentItem();
    if (!action || !item)
        return;
    const QString text = action->text();
    const QString path = item_path(item);
    if (text == QStringLiteral("更新可搜索图片"))
        emit make_new_index(path);
    else if (text == QStringLiteral("更新文件夹"))
        emit scan_folder(path);
    else if (text == QStringLiteral("在资源管理器中打开"))
        openInFolder(path);
    else if (text == QStringLiteral("在软件内删除文件夹"))
        delete_folder(item);
}

void ImageTreeWidget::openInFolder(const QString& imagePath)
{
    file_manager::show_item(resolve_folder_path(imagePath));
}

void ImageTreeWidget::delete_folder(QTreeWidgetItem* item)
{
    if (!item)
        return;
    const QString path = item_path(item);
    const QString canonical = resolve_folder_path(path);
    if (!folder_picture.contains(canonical) || deleting_.contains(canonical))
        return;
    if (ui_dialogs::delayed_question(ui, QStringLiteral("删除"), QStringLiteral("您确定要删除吗?"), 5)
        != QMessageBox::Yes)
        return;
    // The box ran its own event loop: the folder may have gone meanwhile.
    if (!folder_picture.contains(canonical) || deleting_.contains(canonical))
        return;
    logger().info(QStringLiteral("开始删除文件夹 ") + canonical);
    // Blocks a second deletion until deletion_done() removes the entry, so whoever performs the
    // deletion has to call done on success and on failure.
    deleting_.insert(canonical);
    // The folder's own item stays (disabled) until the deletion reports; a
    // sub-folder item elsewhere that is this library folder leads here too.
    if (QTreeWidgetItem* top = library_item(canonical))
        top->setDisabled(true);
    // Erasing the entry matters as much as the flag: results already posted look it up in
    // listings_ and give up when it is gone. Deleting "/a" also stops a listing of "/a/b".
    for (auto it = listings_.begin(); it != listings_.end();) {
        if (it.key() == canonical || is_subpath(it.key(), canonical)) {
            it->cancel->store(true);
            it = listings_.erase(it);
        } else {
            ++it;
        }
    }
    ++click_;  // no listing under way may fill the grid any more
    update_picture({}, false);
    logger().info("删除树结构");

    // The deletion can outlast the tree; the guarded pointer turns a late report into nothing.
    QPointer<ImageTreeWidget> self(this);
    auto done = [self, canonical, path](bool ok, const QString& error) {
        if (self)
            self->deletion_done(canonical, path, ok, error);
    };
    if (folder_deleter()) {
        folder_deleter()(*this, canonical, done);
        return;
    }
    start_deletion_window(canonical, done);
}

void ImageTreeWidget::start_deletion_window(const QString& canonical,
                                            const std::function<void(bool, const QString&)>& done)
{
    // The window of the deletion before is released (never while it emits:
    // later, from the event loop); its worker belongs to BackgroundJobs.
    if (process_window_del)
        process_window_del->deleteLater();
    // The tree knows no folder scanner: the program's own deleter (see
    // set_folder_deleter) has the deletion stop the folder's scans first.
    auto* window = new ProcessWindowDel(nullptr, canonical);
    process_window_del = window;
    window->setWindowModality(Qt::ApplicationModal);
    connect(window, &ProcessWindowDel::del_finished, this, [done](const QString&) { done(true, {}); });
    // The window says itself what went wrong.
    connect(window, &ProcessWindowDel::del_failed, this,
            [done](const QString&, const QString& error) { done(false, error); });
    window->show();
}

void ImageTreeWidget::deletion_done(const QString& canonical, const QString& path, bool ok, const QString& error)
{
    Q_UNUSED(path);
    // Removed for both outcomes, so a failed deletion can be tried again.
    deleting_.remove(canonical);
    if (ok) {
        // The tree forgets the folder before del_finished goes out, so receivers find it gone.
        forget_folder(canonical);
        _on_task_finished(canonical);
        return;
    }
    if (QTreeWidgetItem* top = library_item(canonical))
        top->setDisabled(false);
    logger().error(QStringLiteral("删除文件夹失败 ") + canonical + QStringLiteral(" ") + error);
    emit del_failed(canonical, error);
    // The deletion window only closes: the tree says why, once the window
    // has gone (from the event loop, not inside the window's own signal).
    QTimer::singleShot(0, this, [this, canonical, error] {
        ui_dialogs::warning(ui, QStringLiteral("删除失败"),
                            QStringLiteral("删除 %1 的图库数据失败：%2\n可以再次删除。").arg(canonical, error));
    });
}

void ImageTreeWidget::forget_folder(const QString& canonical)
{
    // Must come before the file_path filter below, which looks for items still in the tree.
    if (QTreeWidgetItem* top = library_item(canonical))
        delete top;  // with its sub-folder items
    folder_picture.removeOne(canonical);
    auto under = [&canonical](const QString& p) { return p == canonical || is_subpath(p, canonical); };
    // Cached listings of the folder and everything below it go, even those also reached through
    // another library folder; these are read again on the next click.
    for (auto it = image_list_dict.begin(); it != image_list_dict.end();)
        it = under(it.key()) ? image_list_dict.erase(it) : std::next(it);
    // The sub-folder paths that still have an item (a folder inside the
    // deleted one may also be listed under another library folder).
    QStringList kept;
    // A path left in file_path_set_ without an item would keep listing_done() from adding that
    // sub-folder again.
    for (const QString& path : std::as_const(file_path))
        if (!under(path) || find_sub_folder_item(path))
            kept.append(path);
    file_path = kept;
    file_path_set_ = QSet<QString>(kept.cbegin(), kept.cend());
}

QTreeWidgetItem* ImageTreeWidget::find_sub_folder_item(const QString& path) const
{
    for (QTreeWidgetItemIterator it(const_cast<ImageTreeWidget*>(this)); *it; ++it) {
        if ((*it)->parent() && item_path(*it) == path)
            return *it;
    }
    return nullptr;
}

void ImageTreeWidget::_on_task_finished(const QString& msg)
{
    if (!msg.isEmpty())
        emit del_finished(msg);
}

void ImageTreeWidget::treeItemClicked(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    if (!item)
        return;
    const QString key = item_path(item);
    oriventa::console_line(QStringList(image_list_dict.keys()).join(QStringLiteral(", ")));
    // The cached entry is used only when both its time text and its exact stamp still match;
    // otherwise the folder is read again.
    const auto cached = image_list_dict.constFind(key);
    const bool library_folder = folder_picture.contains(key) || folder_picture.contains(resolve_folder_path(key));
    emit show_folder_info(library_folder ? 1 : 0, key);
    // Its time text keeps whole seconds: a picture added within the second
    // of the last look would not change it, the exact time does.
    if (cached != image_list_dict.constEnd() && !cached->update_time.isEmpty()
        && cached->update_time == get_update_time(key) && unchanged_since(cached->stamp, modification_stamp(key))) {
        // A cached answer takes a number too, so a listing started by an earlier click cannot
        // overwrite the grid.
        ++click_;
        update_picture(cached->image_list_picture, cached->partial);
        return;
    }
    if (QFileInfo::exists(key)) {
        populate_thread(key, item);
        return;
    }
    ui_dialogs::warning(ui, QStringLiteral("提示"), QFileInfo(key).fileName() + QStringLiteral(" 文件夹不存在"));
}

void ImageTreeWidget::populate_thread(const QString& folder, QTreeWidgetItem* parent)
{
    const quint64 click = ++click_;
    first_shown_ = false;
    // The grid is emptied at once, so the previous folder's pictures do not stay on show while the
    // new one is read.
    update_picture({}, false);
    // Only an older listing of the same folder is stopped. Those of other folders run on and fill
    // the cache for a later click.
    const auto running = listings_.constFind(folder);
    if (running != listings_.constEnd())
        running->cancel->store(true);
    const QString folder_path = item_folder_path(parent);
    const qint64 folder_id = item_folder_id(parent).toLongLong();
    // Shared by the map entry and the pool task, so either may let go of it first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    listings_.insert(folder, Listing{cancel, click});
    // The tree waits for its pool before it goes, so `self` stays valid for
    // every listing; what a listing posts to a gone tree is dropped by Qt.
    ImageTreeWidget* self = this;
    // The body runs on a pool thread: it works on captured values and leaves every change of the
    // tree to the posted calls.
    oriventa::start_in_pool(threadpool_, [self, folder, folder_path, folder_id, cancel, click] {
        // Before the folder is read: a change while it is read, or after,
        // gives it another time.
        const ModificationStamp stamp = modification_stamp(folder);
        FolderListingResult result;
        try {
            result = list_folder(folder, folder_path, folder_id, kFirstListing, *cancel,
                                 [self, folder, click, stamp](const QVariantList& first, const QString& update_time) {
                                     oriventa::post_to(self, [self, folder, click, first, update_time, stamp] {
                                         self->listing_first(folder, click, first, update_time, stamp);
                                     });
                                 });
        } catch (const std::exception& e) {
            // An exception must not leave the pool task; as an error text it still reaches
            // listing_done(), which clears the listing's entry.
            result.error = QString::fromUtf8(e.what());
        } catch (...) {
            result.error = QStringLiteral("unknown error");
        }
        oriventa::post_to(self, [self, folder, folder_path, click, result, stamp] {
            self->listing_done(folder, folder_path, click, result, stamp);
        });
    });
}

void ImageTreeWidget::listing_first(const QString& folder, quint64 click, const QVariantList& first,
                                    const QString& update_time, const ModificationStamp& stamp)
{
    const auto running = listings_.constFind(folder);
    if (running == listings_.constEnd() || running->click != click)
        return;  // cancelled or overtaken by a newer listing of the folder
    // Cached even when another folder was clicked since: with click 4 on A and click 5 on B, A's
    // first part is stored, but only B may fill the grid.
    image_list_dict.insert(folder, FolderListingEntry{first, update_time, true, stamp});
    if (click != click_)
        return;
    // Tells listing_done() that the grid already has the first part and must not be filled anew.
    first_shown_ = true;
    update_picture(first, true);
}

void ImageTreeWidget::listing_done(const QString& folder, const QString& folder_path, quint64 click,
                                   const FolderListingResult& result, const ModificationStamp& stamp)
{
    const auto running = listings_.constFind(folder);
    if (running == listings_.constEnd() || running->click != click)
        return;
    // Taken out before the outcome is looked at, so cancelled and failed listings leave no entry
    // behind either.
    listings_.erase(running);
    if (result.cancelled)
        return;
    if (!result.error.isEmpty()) {
        logger().error(QStringLiteral("populate ") + folder + QStringLiteral(" ") + result.error);
        if (click == click_)
            ui_dialogs::warning(ui, QStringLiteral("提示"),
                                QFileInfo(folder).fileName() + QStringLiteral(" 文件夹无法读取：") + result.error);
        return;
    }
    // Looked up again by path, as the item clicked may have been deleted while the listing ran.
    QTreeWidgetItem* parent = find_item(folder, folder_path);
    if (!parent)
        return;  // its library folder left the tree meanwhile
    for (const auto& [name, full_path] : result.sub_folders) {
        // A path gets one sub-folder item in the whole tree, so listing a folder again adds only
        // the new ones.
        if (file_path_set_.contains(full_path))
            continue;
        auto* child = new QTreeWidgetItem;
        child->setText(0, name);
        child->setIcon(0, QIcon(kFolderIcon));
        child->setData(0, kPathRole, full_path);
        // Path and id of the library folder are handed down: under "/lib" with id 7, "/lib/a/b"
        // still carries "/lib" and 7.
        child->setData(0, kFolderPathRole, item_folder_path(parent));
        child->setData(0, kFolderIdRole, item_folder_id(parent));
        child->setToolTip(0, tooltip_html(full_path));
        parent->addChild(child);
        child->setExpanded(true);
        file_path.append(full_path);
        file_path_set_.insert(full_path);
    }
    // Replaces the partial entry of listing_first(), if there was one, and is stored even when the
    // grid shows another folder.
    image_list_dict.insert(folder, FolderListingEntry{result.records, result.update_time, false, stamp});
    // When the first part is on show the grid is left alone here; listing_finished announces that
    // the full records are in the cache.
    if (click == click_ && !first_shown_)
        update_picture(result.records, false);
    emit listing_finished(folder);
}

QTreeWidgetItem* ImageTreeWidget::find_item(const QString& path, const QString& folder_path) const
{
    // Both paths are needed: "/a/b" can be a library folder of its own and a sub-folder under
    // "/a", with the same item path. Disabled items belong to a folder under deletion and get no
    // children.
    for (QTreeWidgetItemIterator it(const_cast<ImageTreeWidget*>(this)); *it; ++it) {
        if (item_path(*it) == path && item_folder_path(*it) == folder_path && !(*it)->isDisabled())
            return *it;
    }
    return nullptr;
}

void ImageTreeWidget::update_picture(const QVariantList& image_list_picture, bool partial)
{
    ImageWidgetPictureButton* grid = image_widget_picture;
    if (!grid)
        return;
    // Set before the table is filled, so the grid can tell a partial list from a full one while it
    // takes the records.
    grid->partial_listing = partial;
    if (grid->is_init)
        grid->update_table(image_list_picture);
    else
        grid->init_table(image_list_picture);
}
