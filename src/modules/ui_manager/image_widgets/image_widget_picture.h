#pragma once
// The paged thumbnail grid: a paged table (ui_table::CreateTable) whose page
// filler feeds an icon grid. The records of the page on show are turned into
// items by a loading pass on the grid's own thread pool: each record's
// status, details text and tile pair are prepared there and handed to the
// GUI thread one by one, in order, so the first items show before the page
// is complete.
//
// One pass runs at a time. A page asked for while a pass runs stops that pass
// (at its next record; records of it that still arrive are dropped) and waits
// until its end has arrived; only the page asked for last is loaded then.
// Every pass carries a generation and a stop flag of its own; its end is
// posted from a guard on every way out of the pass, an exception included.
// A pass prepares a few records ahead on a second pool (the tiles are the
// expensive part) and hands them over in page order. The GUI thread takes
// what arrived in slices of a few milliseconds, so a burst of records never
// holds up the event loop.
// The grid's destructor stops the running pass and waits for the pool, so no
// pass outlives the grid and nothing is posted to a grid that is gone.
//
// GUI thread, except the loop of a pass.

#include "modules/ui_manager/image_widgets/grid_records.h"
#include "modules/ui_manager/paged_table/create_table.h"

#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class ImageListWidget;
class QThreadPool;

class ImageWidgetPicture : public ui_table::CreateTable {
    Q_OBJECT
public:
    // `ui`: the window the grid belongs to (the grid is its child object and
    // goes with it);
    // the grid goes into `imageList_frame`, the page bar into
    // `turn_page_frame` (null: none).
    ImageWidgetPicture(QWidget* ui, QFrame* imageList_frame, QFrame* turn_page_frame, int size = 170,
                       bool gallery_search = false);
    ~ImageWidgetPicture() override;

    QPointer<QWidget> main_window;
    QPointer<ImageListWidget> imageList;
    bool currently_scanning = false;
    // The waiting page (at most one).
    std::optional<QVariantList> images_queue;

    void init_image_list(QFrame* imageList_frame, int size, bool gallery_search);
    virtual void select_image_path(const QStringList& image_paths);
    void set_icon_size(int width, int height);

    // Passes.
    void populate_thread(const QVariantList& data_slice);
    void stop_processing();
    void resume_processing();
    virtual void add_images_to_show(const QVariantList& data_slice);
    void start_show_images(const QVariantList& data_slice);
    // The end of a pass reached the GUI thread: starts the waiting page, or
    // goes idle. Ends of passes other than the running one are ignored.
    void load_data_finished(quint64 generation);
    void add_table_contents() override;

    // Stops the running pass, drops a waiting page and waits for the pool.
    // The grid can be filled again afterwards.
    void shutdown();

    // The generation of the latest pass started.
    quint64 current_generation() const { return generation_; }
    QThreadPool* threadpool() const { return threadpool_; }

    // Test hook: runs at the start of every record of a pass, on the pool
    // thread, with the record's index; may throw to simulate a failing pass.
    static void set_record_hook(std::function<void(int index)> hook);

signals:
    // A pass ended and its end reached the GUI thread (after its records).
    void pass_finished(quint64 generation);

protected:
    // How a pass turns one record into an item record; called on the pool
    // thread, so it is made on the GUI thread with the values it needs. The
    // paged grid's records are hits (make_item_dict); the query lists
    // override it.
    using RecordMaker = std::function<ItemDict(const QVariantMap& record, int index)>;
    virtual RecordMaker record_maker() const;
    // Starts a pass over `data_slice` with a new generation under the current
    // stop flag.
    void launch_pass(const QVariantList& data_slice);
    // What a pass hands over: a prepared record, or (end != 0) its end.
    struct Arrival {
        PreparedItem item;
        quint64 end = 0;
    };
    void arrive(Arrival arrival);
    void take_arrivals();
    void deliver(PreparedItem prepared);
    void pass_ended(quint64 generation);

    std::shared_ptr<std::atomic<bool>> stop_event;
    quint64 generation_ = 0;
    // The pass whose end the paging protocol waits for (0: none).
    quint64 running_generation_ = 0;

private:
    QThreadPool* threadpool_ = nullptr;
    QThreadPool* prepare_pool_ = nullptr;
    std::deque<Arrival> arrivals_;
    bool take_scheduled_ = false;
};
