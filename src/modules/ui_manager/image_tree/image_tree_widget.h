#pragma once
// The library's folder tree: one top-level item per library folder, the
// sub-folders of a clicked folder below it, and a menu per library folder
// (rescan, reveal in the file manager, delete from the library). A click
// shows the folder's pictures and videos in the library page's grid.
//
// Listing a folder runs on the tree's pool: the first 800 matching files go
// to the grid as soon as they are found (the page bar then says the listing
// is partial), the whole listing and the sub-folders follow when the folder
// has been read. Each folder's listing is cached with the folder's
// modification time (as the file system keeps it, looked at before the
// listing); a click on an unchanged folder shows the cache without reading
// the folder. One listing per folder runs at a time: a new click on
// the same folder cancels the one before; only the latest click fills the
// grid.
//
// Library folders are kept and compared as canonical paths
// (resolve_folder_path). GUI thread only, except the listings.

#include "modules/libs/core/thumbnail_paths.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QVariant>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>

class ImageWidgetPictureButton;
class ProcessWindowDel;
class QAction;
class QFrame;
class QMenu;
class QThreadPool;

// A cached listing of one folder.
struct FolderListingEntry {
    QVariantList image_list_picture;
    QString update_time;
    // The listing stopped at its first limit.
    bool partial = false;
    // The folder's time as it was before the listing read it: a later click
    // lists it again unless the folder still has exactly that time.
    ModificationStamp stamp;
};

class ImageTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    // Item data roles of the three texts every folder item carries.
    static constexpr int kPathRole = Qt::UserRole + 1;
    static constexpr int kFolderPathRole = Qt::UserRole + 2;
    static constexpr int kFolderIdRole = Qt::UserRole + 3;
    // Files a first listing hands to the grid before the folder is read.
    static constexpr int kFirstListing = 800;

    // `ui`: the window the tree's questions and warnings belong to.
    ImageTreeWidget(QWidget* ui, QFrame* TreeWidget_frame_picture, ImageWidgetPictureButton* image_widget_picture,
                    QWidget* parent = nullptr);
    ~ImageTreeWidget() override;

    QPointer<QWidget> ui;
    QPointer<QFrame> treeWidget_frame;
    QPointer<ImageWidgetPictureButton> image_widget_picture;
    QTreeWidgetItem* root = nullptr;
    // Sub-folder paths that have an item.
    QStringList file_path;
    // Canonical paths of the library folders, in the order shown.
    QStringList folder_picture;
    QHash<QString, FolderListingEntry> image_list_dict;
    // The deletion window of the latest deletion (owned by the tree).
    QPointer<ProcessWindowDel> process_window_del;

    static QString item_path(const QTreeWidgetItem* item);
    static QString item_folder_path(const QTreeWidgetItem* item);
    static QString item_folder_id(const QTreeWidgetItem* item);

    // The top-level item of a library folder (by canonical path), or null.
    QTreeWidgetItem* library_item(const QString& folder_path) const;

    void add_folder_picture(const QVariant& folder_id, const QString& folder_path);

    // Menu.
    void tree_Widget_Item_fun(const QPoint& pos);
    void process_trigger(QAction* action);
    void openInFolder(const QString& imagePath);
    // Asks, then deletes the library folder of `item` (a top-level item or a
    // sub-folder item that is itself a library folder).
    void delete_folder(QTreeWidgetItem* item);
    void _on_task_finished(const QString& msg);

    // Listing.
    void treeItemClicked(QTreeWidgetItem* item, int column);
    void populate_thread(const QString& folder_path, QTreeWidgetItem* parent);
    void update_picture(const QVariantList& image_list_picture, bool partial = false);

    QThreadPool* threadpool() const { return threadpool_; }
    // Stops every listing and waits for the pool.
    void shutdown();

    // How a folder's stored data is deleted: starts the deletion and calls
    // `done` on the GUI thread with the outcome (an error text on failure).
    // By default the application-modal deletion window does it (and tells
    // the user of a failure).
    using FolderDeleter = std::function<void(ImageTreeWidget& tree, const QString& folder_path,
                                             std::function<void(bool ok, const QString& error)> done)>;
    static void set_folder_deleter(FolderDeleter deleter);  // empty: the deletion window
    // Replaces how the folder menu is run (returns the chosen entry, which is
    // then triggered). Tests use it so that no test waits on a menu.
    using MenuRunner = std::function<QAction*(QMenu& menu, const QPoint& global_pos)>;
    static void set_menu_runner(MenuRunner runner);

signals:
    void del_finished(const QString& folder_path);
    void scan_folder(const QString& folder_path);
    void make_new_index(const QString& folder_path);
    void progress_bar(const QString& text);
    void show_folder_info(int is_library_folder, const QString& folder_path);
    // A deletion failed; the folder's item is back and can be deleted again.
    void del_failed(const QString& folder_path, const QString& error);
    // A folder's whole listing has been stored (tests and the benchmark).
    void listing_finished(const QString& folder);

private:
    struct Listing {
        std::shared_ptr<std::atomic<bool>> cancel;
        quint64 click = 0;
    };
    void listing_first(const QString& folder, quint64 click, const QVariantList& first, const QString& update_time,
                       const ModificationStamp& stamp);
    void listing_done(const QString& folder, const QString& folder_path, quint64 click,
                      const struct FolderListingResult& result, const ModificationStamp& stamp);
    QTreeWidgetItem* find_item(const QString& path, const QString& folder_path) const;
    QTreeWidgetItem* find_sub_folder_item(const QString& path) const;
    void deletion_done(const QString& canonical, const QString& path, bool ok, const QString& error);
    void start_deletion_window(const QString& canonical, const std::function<void(bool, const QString&)>& done);
    void forget_folder(const QString& canonical);

    QThreadPool* threadpool_ = nullptr;
    QHash<QString, Listing> listings_;
    QSet<QString> file_path_set_;
    quint64 click_ = 0;
    // Whether the latest click's first files are on show.
    bool first_shown_ = false;
    QSet<QString> deleting_;
};
