#pragma once
// The paged thumbnail grid with the filter bar above it: the search-results
// page (icon size 170, pages of 1000, the bar in search-page mode) and the
// library page (pages of 40, the bar in library mode, fed by the library
// tree). It relays clicks, searches with a hit's picture, re-search and
// colour requests as its own signals, filters the hits by their files'
// modification time, goes back to the library page, and exports the hits it
// shows.
//
// The date filter reads the files' times on a thread of its own; a filter
// that a newer list or range overtook is dropped. A hit whose time cannot be
// read is left out. A range stays chosen for the lists that follow and is
// applied to each of them.

#include "modules/ui_manager/image_widgets/image_widget_picture.h"
#include "modules/ui_manager/image_widgets/result_page_host.h"

#include <QDateTime>
#include <QSet>
#include <QVariantMap>

#include <optional>

class DateSelectFrame;

class ImageWidgetPictureButton : public ImageWidgetPicture {
    Q_OBJECT
public:
    // `host`: the window the page belongs to (null: a page on its own, which
    // neither exports nor goes back). `page_size` 0 keeps the grid's default
    // of 40.
    ImageWidgetPictureButton(ResultPageHost* host, QFrame* imageList_frame, QFrame* button_frame, QFrame* turn_page_frame,
                             int size, bool is_search_page, int page_size = 0);
    ~ImageWidgetPictureButton() override;

    QPointer<DateSelectFrame> date_select_frame;
    QPointer<QFrame> button_frame;
    bool is_search_page;

    // First list: builds the filter bar and the page bar, shows page 1.
    void init_table(const QVariantList& image_info_list) override;
    // Every later list (page 1, pages recounted); a chosen date range is
    // applied to it.
    void update_table(const QVariantList& image_info_list) override;

    void init_GallerySearch();
    void gallery_search_func(const QString& image_path);
    void item_clicked(const QVariantMap& item_click_dict);
    void init_button_frame();
    void update_table_date();

    // Filter bar handlers.
    void back_to_search();
    // The date range: texts "yyyy-MM-dd HH:mm:ss"; a start of
    // "1900-01-01 00:00:00" removes the filter.
    void print_date(const QString& start, const QString& end);
    void re_select_folder(const QString& folder_path);
    void re_select_search_param(int value);
    void print_all();
    void export_picture();

    // The kind of search whose hits the page shows (search_protocol.h's
    // kinds): the top-k and score button says what that search applied.
    void set_search_kind(const QString& kind);

    // Whether a date filter is being worked out.
    bool filtering() const { return filter_running_; }

signals:
    void back_btn(int value);
    void gallerySearchPath(const QString& image_path);
    void itemClickedPath(const QVariantMap& item_click_dict);
    void ReSearch(int value);
    // An export has finished: files copied and files that failed.
    void export_done(int copied, int failed);
    void color_signal(const QString& color);
    // A date filter was applied (its result is on show).
    void date_filter_applied();

private:
    struct DateRange {
        QDateTime start;
        QDateTime end;
    };
    void apply_date_filter();

    ResultPageHost* host_ = nullptr;  // valid while main_window is
    std::optional<DateRange> date_range_;
    quint64 filter_generation_ = 0;
    bool filter_running_ = false;
    QThreadPool* filter_pool_ = nullptr;
};
