/*
 * Shows a list of pictures as a single page of icons, each made from the picture's own path.
 * init_table stores the list and fills the page; its records reach add_images_to_show, which
 * starts a pass at once instead of waiting for the earlier one, and record_maker supplies the
 * function that builds the items.
 */
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"

#include "modules/libs/core/thumbnail_paths.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"

ImageWidgetShowLeft::ImageWidgetShowLeft(QWidget* ui, QFrame* imageList_frame, int size, bool need_filename_)
    : ImageWidgetPicture(ui, imageList_frame, nullptr, size, false), need_filename(need_filename_)
{
    page_size = 100000;
    init_item_clicked();
}

void ImageWidgetShowLeft::init_table(const QVariantList& list)
{
    image_info_list = list;
    total_images = list;
    current_page = 1;
    fill_page();
    is_init = true;
}

void ImageWidgetShowLeft::add_images_to_show(const QVariantList& data_slice)
{
    // No waiting here: the earlier pass is stopped and the new one starts at
    // once; the generation keeps the earlier list's late records out.
    stop_processing();
    // Has to stand between the two calls: launch_pass runs the new pass under the current stop
    // flag, which stop_processing has just set for the earlier one.
    resume_processing();
    launch_pass(data_slice);
}

void ImageWidgetShowLeft::init_item_clicked()
{
    if (imageList)
        connect(imageList, &ImageListWidget::itemClickedSignal, this, &ImageWidgetShowLeft::itemClickedPath);
}

void ImageWidgetShowLeft::select_image_path(const QStringList& image_paths)
{
    Q_UNUSED(image_paths);
}

ImageWidgetPicture::RecordMaker ImageWidgetShowLeft::record_maker() const
{
    // Copied here because the function runs on a pool thread and must not read the widget; a later
    // change of need_filename affects only passes started after it.
    const bool with_name = need_filename;
    return [with_name](const QVariantMap& record, int index) {
        ItemDict item;
        item.index = index;
        const QString path = record.value(QStringLiteral("path")).toString();
        item.file_name = with_name ? get_file_name(path) : QString();
        item.imagePath = path;
        item.show_image_path = path;
        item.image_dict = record;
        item.is_left = true;
        return item;
    };
}
