#include "modules/ui_manager/image_widgets/image_widget_picture.h"

#include "app/main_window.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QThreadPool>

#include <exception>

namespace {

const QString kStopLine = QStringLiteral("addImageItem Processing stopped by stop event.");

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

ImageWidgetPicture::ImageWidgetPicture(MainWindow* ui, QFrame* imageList_frame, QFrame* turn_page_frame, int size,
                                       bool gallery_search)
    : ui_table::CreateTable(ui, nullptr, {}, turn_page_frame), main_window(ui)
{
    // A child of the main window: it goes with the window, after its frames.
    setParent(ui);
    image_info_list.clear();
    page_size = 40;
    init_image_list(imageList_frame, size, gallery_search);
    threadpool_ = new QThreadPool(this);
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
    // The grid outlives every pass: its destructor stops the pass and waits
    // for the pool, so `self` is valid for the whole pass, and what a pass
    // posts to it is discarded by Qt if it is destroyed before delivery.
    ImageWidgetPicture* self = this;
    threadpool_->start([self, data_slice, stop, generation, thumbnails_on, maker, hook] {
        // The end goes out on every way out of the pass, after its records.
        struct EndGuard {
            ImageWidgetPicture* self;
            quint64 generation;
            ~EndGuard()
            {
                QMetaObject::invokeMethod(
                    self, [self = self, generation = generation] { self->pass_ended(generation); },
                    Qt::QueuedConnection);
            }
        } guard{self, generation};
        try {
            for (qsizetype i = 0; i < data_slice.size(); ++i) {
                if (stop->load()) {
                    oriventa::console_line(kStopLine);
                    break;
                }
                const int index = static_cast<int>(i);
                if (hook)
                    hook(index);
                std::optional<PreparedItem> prepared = prepare_item(maker(data_slice.at(i).toMap(), index),
                                                                    thumbnails_on);
                if (!prepared)
                    continue;  // logged by the renderer; the other records go on
                prepared->stop = stop;
                prepared->generation = generation;
                QMetaObject::invokeMethod(
                    self, [self, item = std::move(*prepared)] { self->deliver(item); }, Qt::QueuedConnection);
            }
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("add_image_item ") + QString::fromUtf8(e.what()));
        } catch (...) {
            logger().error("add_image_item unknown error");
        }
    });
}

void ImageWidgetPicture::deliver(const PreparedItem& prepared)
{
    if (!imageList)
        return;
    if (prepared.generation != generation_) {
        oriventa::console_line(kStopLine);
        return;
    }
    imageList->add_prepared_item(prepared);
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
    threadpool_->clear();
    threadpool_->waitForDone();
    currently_scanning = false;
    running_generation_ = 0;
}
