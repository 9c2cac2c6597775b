#include "modules/ui_manager/image_widgets/image_widget_picture.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"

#include "platform/thread_post.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <future>
#include <string>

namespace {

const QString kStopLine = QStringLiteral("addImageItem Processing stopped by stop event.");

// The longest the GUI thread spends on arrived records at a time.
constexpr qint64 kSliceMs = 8;
// Records of a page whose tiles a pass renders with them (a screen and more).
constexpr int kEagerTiles = 64;

std::function<void(int)>& record_hook()
{
    static std::function<void(int)> hook;
    return hook;
}

}  // namespace

void ImageWidgetPicture::set_record_hook(std::function<void(int index)> hook)
{
    record_hook() = std::move(hook);
}

ImageWidgetPicture::ImageWidgetPicture(QWidget* ui, QFrame* imageList_frame, QFrame* turn_page_frame, int size,
                                       bool gallery_search)
    : ui_table::CreateTable(ui, nullptr, {}, turn_page_frame), main_window(ui)
{
    // A child of the main window: it goes with the window, after its frames.
    setParent(ui);
    image_info_list.clear();
    page_size = 40;
    init_image_list(imageList_frame, size, gallery_search);
    threadpool_ = new QThreadPool(this);
    prepare_pool_ = new QThreadPool(this);
    prepare_pool_->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 6));
    stop_event = std::make_shared<std::atomic<bool>>(false);
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ImageWidgetPicture::shutdown);
}

ImageWidgetPicture::~ImageWidgetPicture()
{
    shutdown();
    if (imageList && !imageList->parent())
        delete imageList.data();
}

void ImageWidgetPicture::init_image_list(QFrame* imageList_frame, int size, bool gallery_search)
{
    auto* grid = new ImageListWidget(size, gallery_search);
    imageList = grid;
    connect(grid, &ImageListWidget::itemSelectedSignal, this, &ImageWidgetPicture::select_image_path);
    if (!imageList_frame)
        return;
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid);
    if (imageList_frame->layout()) {
        // The frame already has a layout: the grid joins it.
        delete layout;
        imageList_frame->layout()->addWidget(grid);
    } else {
        imageList_frame->setLayout(layout);
    }
}

void ImageWidgetPicture::select_image_path(const QStringList& image_paths)
{
    select_image_paths = image_paths;
}

void ImageWidgetPicture::set_icon_size(int width, int height)
{
    if (imageList)
        imageList->update_icon_sizes(width, height);
}

void ImageWidgetPicture::stop_processing()
{
    stop_event->store(true);
}

void ImageWidgetPicture::resume_processing()
{
    // A fresh flag: the stopped pass keeps its own, set, so none of its
    // records that are still on their way can become items.
    stop_event = std::make_shared<std::atomic<bool>>(false);
}

void ImageWidgetPicture::add_table_contents()
{
    if (imageList)
        imageList->clear();
    select_image_paths.clear();
    const PageRange page = page_range(current_page, page_size, image_info_list.size());
    add_images_to_show(image_info_list.mid(page.left, page.size()));
}

void ImageWidgetPicture::add_images_to_show(const QVariantList& data_slice)
{
    oriventa::console_line(QStringLiteral("add_images_to_show %1 %2")
                               .arg(data_slice.size())
                               .arg(currently_scanning ? QStringLiteral("True") : QStringLiteral("False")));
    if (currently_scanning) {
        stop_processing();
        images_queue = data_slice;
        return;
    }
    currently_scanning = true;
    start_show_images(data_slice);
}

void ImageWidgetPicture::start_show_images(const QVariantList& data_slice)
{
    resume_processing();
    populate_thread(data_slice);
}

void ImageWidgetPicture::populate_thread(const QVariantList& data_slice)
{
    launch_pass(data_slice);
    running_generation_ = generation_;
}

ImageWidgetPicture::RecordMaker ImageWidgetPicture::record_maker() const
{
    return [](const QVariantMap& record, int index) { return make_item_dict(record, index); };
}

void ImageWidgetPicture::launch_pass(const QVariantList& data_slice)
{
    const quint64 generation = ++generation_;
    const std::shared_ptr<std::atomic<bool>> stop = stop_event;
    const bool thumbnails_on = thumbnails_switched_on();
    const RecordMaker maker = record_maker();
    const std::function<void(int)> hook = record_hook();
    QThreadPool* helpers = prepare_pool_;
    // The grid outlives every pass: its destructor stops the pass and waits
    // for both pools, so `self` and `helpers` are valid for the whole pass,
    // and what a pass posts to the grid is dropped by Qt if the grid goes
    // before delivery.
    ImageWidgetPicture* self = this;
    oriventa::start_in_pool(threadpool_, [self, helpers, data_slice, stop, generation, thumbnails_on, maker, hook] {
        auto post = [self](Arrival arrival) {
            oriventa::post_to(self, [self, arrival = std::move(arrival)]() mutable { self->arrive(std::move(arrival)); });
        };
        // The end goes out on every way out of the pass, after its records.
        struct EndGuard {
            std::function<void(Arrival)> post;
            quint64 generation;
            ~EndGuard()
            {
                Arrival end;
                end.end = generation;
                post(std::move(end));
            }
        } guard{post, generation};

        struct Prepared {
            std::optional<PreparedItem> item;
            std::string error;
            QString path;
        };
        std::deque<std::future<Prepared>> ahead;
        qsizetype next = 0;
        const size_t window = static_cast<size_t>(std::max(2, helpers->maxThreadCount() * 2));
        auto submit = [&] {
            while (next < data_slice.size() && ahead.size() < window && !stop->load()) {
                auto promise = std::make_shared<std::promise<Prepared>>();
                ahead.push_back(promise->get_future());
                const QVariantMap record = data_slice.at(next).toMap();
                const int index = static_cast<int>(next);
                oriventa::start_in_pool(helpers, [promise, record, index, maker, hook, thumbnails_on, stop] {
                    Prepared result;
                    result.path = record.value(QStringLiteral("path")).toString();
                    try {
                        if (!stop->load()) {
                            if (hook)
                                hook(index);
                            // The first screen's tiles come with the records;
                            // the others are rendered when they are painted.
                            result.item = prepare_item(maker(record, index), thumbnails_on, index < kEagerTiles);
                            if (result.item)
                                result.item->stop = stop;
                        }
                    } catch (const std::exception& e) {
                        result.error = e.what();
                    } catch (...) {
                        result.error = "unknown error";
                    }
                    promise->set_value(std::move(result));
                });
                ++next;
            }
        };
        try {
            submit();
            while (!ahead.empty()) {
                Prepared result = ahead.front().get();
                ahead.pop_front();
                if (stop->load()) {
                    oriventa::console_line(kStopLine);
                    break;
                }
                if (!result.error.empty()) {
                    // A record that cannot be prepared ends its pass.
                    logger().error(QStringLiteral("add_image_item ") + QString::fromStdString(result.error));
                    break;
                }
                if (!result.item) {
                    // No tile: this record makes no item; the others go on.
                    logger().error(QStringLiteral("addImageItem: ") + result.path + QStringLiteral(" no tile"));
                } else {
                    result.item->generation = generation;
                    Arrival arrival;
                    arrival.item = std::move(*result.item);
                    post(std::move(arrival));
                }
                submit();
            }
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("add_image_item ") + QString::fromUtf8(e.what()));
        } catch (...) {
            logger().error("add_image_item unknown error");
        }
        // Records still being prepared finish by themselves (they see the
        // stop flag or are simply not waited for).
    });
}

void ImageWidgetPicture::arrive(Arrival arrival)
{
    arrivals_.push_back(std::move(arrival));
    if (!take_scheduled_) {
        take_scheduled_ = true;
        QTimer::singleShot(0, this, &ImageWidgetPicture::take_arrivals);
    }
}

void ImageWidgetPicture::take_arrivals()
{
    take_scheduled_ = false;
    QElapsedTimer slice;
    slice.start();
    while (!arrivals_.empty() && slice.elapsed() < kSliceMs) {
        Arrival arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        if (arrival.end != 0)
            pass_ended(arrival.end);
        else
            deliver(std::move(arrival.item));
    }
    if (!arrivals_.empty() && !take_scheduled_) {
        take_scheduled_ = true;
        QTimer::singleShot(0, this, &ImageWidgetPicture::take_arrivals);
    }
}

void ImageWidgetPicture::deliver(PreparedItem prepared)
{
    if (!imageList)
        return;
    if (prepared.generation != generation_) {
        oriventa::console_line(kStopLine);
        return;
    }
    imageList->add_prepared_item(std::move(prepared));
}

void ImageWidgetPicture::pass_ended(quint64 generation)
{
    if (generation == running_generation_ && currently_scanning)
        load_data_finished(generation);
    emit pass_finished(generation);
}

void ImageWidgetPicture::load_data_finished(quint64 generation)
{
    if (generation != running_generation_)
        return;
    oriventa::console_line(QStringLiteral("加载图片完成"));
    running_generation_ = 0;
    if (images_queue) {
        const QVariantList page = std::move(*images_queue);
        images_queue.reset();
        start_show_images(page);
        return;
    }
    currently_scanning = false;
}

void ImageWidgetPicture::shutdown()
{
    stop_event->store(true);
    images_queue.reset();
    // Passes wait for their helpers, which see the stop flag at once: the
    // helpers' queue is left to run out, never cleared under a waiting pass.
    threadpool_->clear();
    threadpool_->waitForDone();
    prepare_pool_->waitForDone();
    arrivals_.clear();
    currently_scanning = false;
    running_generation_ = 0;
}
