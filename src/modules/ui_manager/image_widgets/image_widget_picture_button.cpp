/*
 * Puts a filter bar over the paged grid and keeps two lists: total_images holds the list as it was
 * handed in, image_info_list the part of it on show, from which an export takes its paths.
 * Choosing dates leads from print_date to apply_date_filter, which checks the file times in a pool
 * job and posts the kept hits back; update_table_date then shows them from page 1.
 * filter_generation_ ties a job to the request that started it, so a late result cannot replace a
 * newer list. init_table has to come first, because it builds the bar that set_search_kind and the
 * handlers depend on.
 */
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "platform/thread_post.h"

#include "fluent/message_box.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/result_export.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/ui_manager/search_widgets/date_select_frame.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThreadPool>

#include <exception>

namespace {

// Compared as exact text in print_date before anything is parsed, so the end that comes with it is
// not looked at.
const QString kAllDates = QStringLiteral("1900-01-01 00:00:00");
const QString kDateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Qt may name a desktop folder that does not exist, so the path is tested before the export dialog
// starts there; the home folder stands in for it.
QString desktop_folder()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir())
        return desktop;
    return QDir::homePath();
}

// The file's modification time in whole seconds, as its text would read;
// nullopt when it cannot be read.
std::optional<qint64> file_time(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return std::nullopt;
    // Dropping the milliseconds keeps the last second of a range inside it: with an end of
    // 23:59:59, a file changed at 23:59:59.700 counts as 23:59:59 and is kept.
    return modified.toSecsSinceEpoch();
}

}  // namespace

ImageWidgetPictureButton::ImageWidgetPictureButton(ResultPageHost* host, QFrame* imageList_frame,
                                                   QFrame* button_frame_, QFrame* turn_page_frame, int size,
                                                   bool is_search_page_, int page_size_)
    : ImageWidgetPicture(host ? host->result_page_window() : nullptr, imageList_frame, turn_page_frame, size, true),
      button_frame(button_frame_),
      is_search_page(is_search_page_),
      host_(host)
{
    if (page_size_ != 0)
        page_size = page_size_;
    filter_pool_ = new QThreadPool(this);
    // With one thread the filter jobs run one after another; a job that has been overtaken still
    // goes through its list before the next one starts.
    filter_pool_->setMaxThreadCount(1);
    init_GallerySearch();
}

ImageWidgetPictureButton::~ImageWidgetPictureButton()
{
    // A running job holds a plain pointer to this page and posts to it, so the pool has to be
    // empty before the members go. The job is not cut short: the wait lasts until it has been
    // through its list, and the raised generation marks its result as overtaken.
    ++filter_generation_;
    filter_pool_->waitForDone();
}

void ImageWidgetPictureButton::init_GallerySearch()
{
    if (!imageList)
        return;
    connect(imageList, &ImageListWidget::itemGallerySearch, this, &ImageWidgetPictureButton::gallery_search_func);
    connect(imageList, &ImageListWidget::itemClickedSignal, this, &ImageWidgetPictureButton::item_clicked);
}

void ImageWidgetPictureButton::gallery_search_func(const QString& image_path)
{
    emit gallerySearchPath(image_path);
    oriventa::console_line(QStringLiteral("gallery_search_func ") + image_path);
}

void ImageWidgetPictureButton::item_clicked(const QVariantMap& item_click_dict)
{
    emit itemClickedPath(item_click_dict);
}

// Both lists start out the same, and is_init is set last, after the bars and page 1. A second call
// adds no second filter bar, since init_button_frame returns when one is there.
void ImageWidgetPictureButton::init_table(const QVariantList& list)
{
    image_info_list = list;
    total_images = list;
    init_button_frame();
    turn_page_ui();
    fill_page();
    is_init = true;
}

void ImageWidgetPictureButton::update_table(const QVariantList& list)
{
    if (!date_range_) {
        // Without a range the list is shown as it comes; the new generation shuts out a filter
        // result that is still on its way.
        ++filter_generation_;
        filter_running_ = false;
        ImageWidgetPicture::update_table(list);
        return;
    }
    // The range still chosen applies to the new list: nothing of it shows
    // until its filter is done.
    total_images = list;
    // Stays empty until the filter's result arrives, so an export asked for in between finds no
    // paths and ends with a warning.
    image_info_list.clear();
    current_page = 1;
    fill_page();
    set_total_page();
    if (hide)
        table_show();
    apply_date_filter();
}

void ImageWidgetPictureButton::init_button_frame()
{
    if (!button_frame || date_select_frame)
        return;
    auto* bar = new DateSelectFrame(button_frame, is_search_page);
    date_select_frame = bar;
    connect(bar, &DateSelectFrame::select_day, this, &ImageWidgetPictureButton::print_date);
    connect(bar, &DateSelectFrame::select_folder, this, &ImageWidgetPictureButton::re_select_folder);
    connect(bar, &DateSelectFrame::search_param, this, &ImageWidgetPictureButton::re_select_search_param);
    connect(bar, &DateSelectFrame::back, this, &ImageWidgetPictureButton::back_to_search);
    connect(bar, &DateSelectFrame::all, this, &ImageWidgetPictureButton::print_all);
    connect(bar, &DateSelectFrame::color_signal, this, &ImageWidgetPictureButton::color_signal);
}

// Has an effect only once init_table has built the bar; an earlier call returns and the kind is
// not remembered.
void ImageWidgetPictureButton::set_search_kind(const QString& kind)
{
    if (!date_select_frame || !date_select_frame->search_param_button)
        return;
    using Rules = SearchParamButton::Rules;
    // A description keeps hits down to a score of 0; the full-text and
    // colour searches list every match.
    const Rules rules = kind == search_kind::kImage         ? Rules::TopKAndScore
                        : kind == search_kind::kDescription ? Rules::TopKOnly
                                                            : Rules::None;
    date_select_frame->search_param_button->set_rules(rules);
}

// Goes back to page 1 because the new list may have fewer pages: with 40 hits a page, page 7 of
// 300 hits no longer exists when a filter leaves 50.
void ImageWidgetPictureButton::update_table_date()
{
    current_page = 1;
    fill_page();
    set_total_page();
    if (hide)
        table_show();
}

void ImageWidgetPictureButton::back_to_search()
{
    oriventa::console_line(QStringLiteral("back_to_search"));
    // host_ is a plain pointer that does not notice when the window goes, so main_window is tested
    // before it is used.
    if (!main_window || !host_)
        return;
    host_->leave_picture_results();
}

// Text that does not parse leaves the earlier range and the hits on show as they were. A start
// later than the end is accepted and matches no file, because no time is both at or after the
// start and at or before the end.
void ImageWidgetPictureButton::print_date(const QString& start, const QString& end)
{
    if (start == kAllDates) {
        date_range_.reset();
    } else {
        const QDateTime from = QDateTime::fromString(start, kDateFormat);
        const QDateTime to = QDateTime::fromString(end, kDateFormat);
        if (!from.isValid() || !to.isValid()) {
            logger().error(QStringLiteral("print_date: not a date range: ") + start + QStringLiteral(" - ") + end);
            return;
        }
        date_range_ = DateRange{from, to};
    }
    apply_date_filter();
}

// Works from total_images, not from the hits on show, so a second range replaces the first instead
// of narrowing it: June chosen after May goes through all the hits again.
void ImageWidgetPictureButton::apply_date_filter()
{
    const quint64 generation = ++filter_generation_;
    if (!date_range_) {
        filter_running_ = false;
        image_info_list = total_images;
        update_table_date();
        emit date_filter_applied();
        return;
    }
    // Until the result is in, image_info_list keeps what it held: the earlier hits when print_date
    // started the filter, nothing when update_table did.
    filter_running_ = true;
    // The job works on its own copy of the list and on limits taken as plain numbers, since a new
    // list or range may replace the members while it runs.
    const QVariantList all = total_images;
    const qint64 from = date_range_->start.toSecsSinceEpoch();
    const qint64 to = date_range_->end.toSecsSinceEpoch();
    // The page's destructor waits for this pool, so `page` outlives the job.
    ImageWidgetPictureButton* page = this;
    oriventa::start_in_pool(filter_pool_, [page, all, from, to, generation] {
        QVariantList kept;
        try {
            for (const QVariant& hit : all) {
                const std::optional<qint64> time = file_time(hit.toMap().value(QStringLiteral("path")).toString());
                if (time && *time >= from && *time <= to)
                    kept.append(hit);
            }
        } catch (const std::exception& e) {
            // The loop ends here, but the hits kept so far are still posted below; without that
            // post filter_running_ would stay set.
            logger().error(QStringLiteral("print_date ") + QString::fromUtf8(e.what()));
        }
        oriventa::post_to(page, [page, kept, generation] {
            // An overtaken job leaves filter_running_ alone as well, because the flag now belongs
            // to the newer request. The lists are changed in this posted call and not in the job
            // itself.
            if (generation != page->filter_generation_)
                return;  // a newer list or range took over
            page->filter_running_ = false;
            page->image_info_list = kept;
            page->update_table_date();
            emit page->date_filter_applied();
        });
    });
}

// The chosen folder is not passed on; listeners get the same bare request as after a change of the
// search parameters.
void ImageWidgetPictureButton::re_select_folder(const QString& folder_path)
{
    Q_UNUSED(folder_path);
    emit ReSearch(1);
}

void ImageWidgetPictureButton::re_select_search_param(int value)
{
    Q_UNUSED(value);
    emit ReSearch(1);
}

void ImageWidgetPictureButton::print_all()
{
    export_picture();
    oriventa::console_line(QStringLiteral("全部导出"));
}

void ImageWidgetPictureButton::export_picture()
{
    if (!main_window)
        return;
    // The hits this page shows (all its pages, after the date filter), of
    // whatever search filled it, taken now: a later search or filter does
    // not change what this export copies.
    const QStringList paths = collect_paths(image_info_list);
    if (paths.isEmpty()) {
        new MessageBoxInfo(QStringLiteral("警告"), QStringLiteral("请选择要导出的图片"), main_window);
        return;
    }
    const QString folder = ui_dialogs::existing_directory(main_window, QStringLiteral("选择文件夹"), desktop_folder());
    if (folder.isEmpty()) {
        new MessageBoxInfo(QStringLiteral("警告"), QStringLiteral("请选择要导出的文件夹"), main_window);
        return;
    }
    ExportThread* thread = ExportThread::adopt_export(paths, folder);
    // Connected before start(), so the end of a short export is not missed. run() emits the signal
    // on its own thread, and the queued connection delivers it on the page's thread. The page is
    // not the thread's parent, so destroying it drops this connection and not the export.
    connect(thread, &ExportThread::export_done, this, &ImageWidgetPictureButton::export_done, Qt::QueuedConnection);
    thread->start();
}
