#pragma once
// The icon grid of pictures and video frames: search results, the query
// pictures of a picture search and the contents of a library folder. It
// reports clicks and selections, opens a double-clicked picture in its
// picture window and a video in its player, offers a menu on one item, and
// drags the selected items out as files.
//
// Every item carries its click record (item_click_dict, grid_records.h) under
// Qt::UserRole. GUI thread only.

#include "modules/ui_manager/image_widgets/grid_records.h"

#include <QListWidget>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QMenu;
class QThreadPool;
class TileStore;
class WindowImageViewer;
class WindowMediaPlayer;
class QMimeData;
class SettingChangeValue;

class ImageListWidget : public QListWidget {
    Q_OBJECT
public:
    ImageListWidget(int size, bool gallery_search, QWidget* parent = nullptr);
    ~ImageListWidget() override;

    // Whether the menu offers "以图搜图".
    bool gallery_search;
    SettingChangeValue* setting_change_value = nullptr;

    void scroll_bar_off();
    void update_icon_sizes(int new_size, int new_size2);
    void select_all_items();

    // Makes one item from a record on the spot (rendering its tiles here).
    void addImageItem(const ItemDict& item_dict);
    // Makes the item of a record that a loading pass prepared; dropped (with
    // the console line) when its pass has been stopped. False when no item
    // was made.
    bool add_prepared_item(PreparedItem prepared);

    // The record of an item (empty for null).
    static QVariantMap record_of(const QListWidgetItem* item);

    // Handlers (item forms read the item's record; the record forms are what
    // the menu calls with the record it captured when it opened).
    void handleItemClicked(QListWidgetItem* item);
    void handleItemDoubleClicked(QListWidgetItem* item);
    void showImageDoubleClicked(QListWidgetItem* item);
    void handleItemSelectionChanged();
    void open_record(const QVariantMap& record);
    void open_record_with_default_app(const QVariantMap& record);

    void show_image(const QString& imagePath);
    void show_video(const QString& video_path, const QVariant& frame_second);

    // Menu and clipboard.
    void showContextMenu(const QPoint& pos);
    void searchPath(const QVariantMap& record);
    void open_file(const QVariantMap& record);
    void openInFolder(const QString& imagePath);
    void copyFileToClipboard(const QVariantMap& record);
    void copyPath(const QVariantMap& record);
    void copyFile(const QVariantMap& record);
    void show_file(const QVariantMap& record);

    // Drag-out: one local-file URL per item, absolute and resolved.
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;

    // Replaces how the item menu is run: the runner returns the chosen entry
    // (or null), which is then triggered. Tests use it so that no test waits
    // on a menu.
    using MenuRunner = std::function<QAction*(QMenu& menu, const QPoint& global_pos)>;
    static void set_menu_runner(MenuRunner runner);  // empty: QMenu::exec

    // The picture window of this grid: parentless, made on first use, owned
    // by the grid (pictures opened from one grid replace each other in it).
    WindowImageViewer* viewer();
    // The player window opened last (replaced by each video), or null.
    WindowMediaPlayer* media_player() const;

    // The tiles of the items (cache and renderer).
    const std::shared_ptr<TileStore>& tiles() const { return tiles_; }

signals:
    void itemClickedSignal(const QVariantMap& item_click_dict);
    void itemDoubleClickedSignal(const QString& path);
    void itemSelectedSignal(const QStringList& paths);
    void itemGallerySearch(const QString& image_path);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    // Says in the window that a picture asked for does not open, and why
    // (the words its file's row uses).
    void tell_not_opened(const QString& imagePath, const QString& reason);

    std::unique_ptr<WindowImageViewer> viewer_;
    // The picture opened last from this grid until the window has shown it
    // or failed to decode it.
    QString opening_;
    QPointer<WindowMediaPlayer> media_player_;
    QThreadPool* render_pool_ = nullptr;
    std::shared_ptr<TileStore> tiles_;
};

// The clipboard form of local files: a URL list plus GNOME's
// x-special/gnome-copied-files ("copy" and the URLs), which file managers
// paste as files.
QMimeData* file_urls_mime_data(const QStringList& paths);
