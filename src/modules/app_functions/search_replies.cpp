// Search replies: every reply finds the request it answers (replies come in
// request order), updates that request's progress bar, and fills the results
// page only when it answers the newest request.
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/search_module/search/search_handle.h"
#include "modules/search_module/search/search_protocol.h"

using namespace controller;
using oriventa::console_line;

namespace {

// Takes each engine reply from the queue of open requests to the screen. process_result matches
// the reply to the front of search_requests, decides whether that request is finished and whether
// it is still the newest, then shows the payload, reports an error or drops it. Picture results
// are first stored in search_image_list, from which show_image_in_windows and image_show fill the
// grid and strips; other kinds go straight to the grid. The order of search_requests must stay the
// order of sending, or replies would close the wrong bars.
bool is_result_kind(const QString& kind)
{
    using namespace search_kind;
    return kind == kImage || kind == kDescription || kind == kFilename || kind == kOcr || kind == kColor;
}

void close_bar_with_success(ProgressInfoBar* bar)
{
    if (!bar)
        return;
    bar->setTitle(QStringLiteral("成功"));
    bar->setContent(QString());
    bar->success(1000);
}

void close_bar_with_error(ProgressInfoBar* bar)
{
    if (!bar)
        return;
    bar->setTitle(QStringLiteral("失败"));
    bar->setContent(QString());
    bar->error(2000);
}

SearchImageList to_search_image_list(const ImageSearchResult& result)
{
    SearchImageList list;
    for (const ImageQueryHits& entry : result) {
        QueryPictureResults r;
        r.query_path = entry.query;
        r.by_crop = entry.cropped;
        r.hits = entry.hits;
        // The crops keep the order in which the result lists them; show_image_in_windows relies on
        // it when it shows the hits of the first one.
        for (const auto& [crop, hits] : entry.crop_hits)
            r.crops.append({crop, hits});
        list.append(std::move(r));
    }
    return list;
}

QList<view_bridge::StripEntry> strip_entries(const QStringList& paths)
{
    QList<view_bridge::StripEntry> entries;
    for (const QString& p : paths)
        entries.append({p, update_time_text(p)});
    return entries;
}

QStringList crop_paths(const QueryPictureResults& entry)
{
    QStringList paths;
    for (const auto& crop : entry.crops)
        paths << crop.first;
    return paths;
}

// One path per query picture in list order, repeated pictures included, so strip positions agree
// with indexes into the list.
QStringList query_paths(const SearchImageList& list)
{
    QStringList paths;
    for (const QueryPictureResults& r : list)
        paths << r.query_path;
    return paths;
}

void show_error(MainWindow& window, const QString& text)
{
    error_bar(window, QStringLiteral("错误"), text, InfoBarPosition::BOTTOM, -1, true);
}

} // namespace

void AppFunctions::process_result(MainWindow& window, const QVariantList& output_result)
{
    // Without an engine the pending count is taken as 0, so any reply then finishes the oldest
    // queued request.
    process_result(window, output_result, window.search ? window.search->pending() : 0);
}

void AppFunctions::process_result(MainWindow& window, const QVariantList& output_result, int pending_after)
{
    // A reply is a kind followed by its payload. A shorter one is refused before the queue is
    // touched, so no request is lost to it.
    if (output_result.size() < 2) {
        window.logger->error(QStringLiteral("process_result: a reply that is not a pair"));
        return;
    }
    const QString kind = output_result.at(0).toString();
    const QVariant payload = output_result.at(1);

    // The oldest request not answered in full is the one this reply answers.
    // Its last reply is the result itself, or an error after which the
    // engine no longer counts it as pending.
    const bool attributed = !window.search_requests.isEmpty();
    // A copy, because the entry may be removed just below while its bar and id are still needed.
    PendingSearchRequest request = attributed ? window.search_requests.first() : PendingSearchRequest{};
    // With two requests queued, an error that leaves one pending gives 2 > 1 and finishes the
    // front request; if two are still pending, 2 > 2 fails and the request stays for its next
    // reply.
    const bool last = attributed && (is_result_kind(kind) || window.search_requests.size() > pending_after);
    if (last)
        window.search_requests.removeFirst();
    // send_search_request raises search_request_id for each request it sends, so only the newest
    // one's id equals it.
    const bool latest = attributed && request.id == window.search_request_id;

    using namespace search_kind;
    // A progress notice, not an answer: it only changes the bar's text, and the result is still to
    // come.
    if (kind == kInitModel) {
        if (request.bar) {
            request.bar->setTitle(QStringLiteral("模型启动中"));
            request.bar->setContent(QStringLiteral("首次需要加载模型"));
        }
        return;
    }
    if (kind == kError) {
        // An error that does not finish its request leaves the bar open for the replies that
        // follow.
        if (last)
            close_bar_with_error(request.bar);
        // An error of a request that a newer one replaced concerns a view the
        // user has left.
        if (attributed && !latest) {
            window.logger->info(QStringLiteral("process_result: error of an earlier request dropped: ")
                                + payload.toString());
            return;
        }
        show_error(window, payload.toString());
        return;
    }
    if (!is_result_kind(kind)) {
        window.logger->warning(QStringLiteral("process_result: a reply of unknown kind ") + kind);
        return;
    }
    // Also taken when no request was queued, since latest is false then; such a result never
    // reaches the page.
    if (!latest) {
        console_line(QStringLiteral("process_result: reply of an earlier request dropped (%1)").arg(kind));
        if (request.bar)
            request.bar->close();
        return;
    }

    if (kind == kImage) {
        const std::optional<ImageSearchResult> result = image_result_from_variant(payload);
        // An unreadable payload is not the same as an empty result: it ends in an error, and the
        // stored list and the page stay as they were.
        if (!result) {
            close_bar_with_error(request.bar);
            show_error(window, QStringLiteral("搜索结果无法识别"));
            return;
        }
        // Must be stored before the next call, which takes its list from the window and not from a
        // parameter.
        window.search_image_list = to_search_image_list(*result);
        show_image_in_windows(window);
        close_bar_with_success(request.bar);
        return;
    }
    const std::optional<SearchHits> hits = hits_from_variant(payload);
    if (!hits) {
        close_bar_with_error(request.bar);
        show_error(window, QStringLiteral("搜索结果无法识别"));
        return;
    }
    view_bridge::fill_result_grid(window, *hits, kind);
    if (window.ui) {
        window.ui->stackedWidget->setCurrentWidget(window.ui->show);
        // The query strip's frame belongs to picture searches; show_image_in_windows brings it
        // back.
        window.ui->frame_6->hide();
    }
    close_bar_with_success(request.bar);
}

void AppFunctions::show_image_in_windows(MainWindow& window)
{
    const SearchImageList& list = window.search_image_list;
    if (list.isEmpty()) {
        message_box(window, QStringLiteral("提示"), QStringLiteral("没有找到相似图片"));
        return;
    }
    const int count = int(list.size());
    // A negative id counts from the end: with three pictures, -1 selects index 2. Ids out of range
    // go to the nearer end, so 5 becomes 2, and -4, which gives -1, becomes 0.
    int index = window.sorted_images_id < 0 ? count + window.sorted_images_id : window.sorted_images_id;
    if (index < 0 || index >= count)
        index = window.sorted_images_id < 0 ? 0 : count - 1;
    const QueryPictureResults& selected = list.at(index);
    window.select_file = selected.query_path;

    SearchHits hits;
    // A search by crop shows the hits of its first crop and offers all crops in their own strip.
    // If there are none, hits stays empty and the grid is filled with nothing.
    if (selected.by_crop) {
        if (!selected.crops.isEmpty()) {
            console_line(QStringLiteral("First key: ") + selected.crops.first().first);
            hits = selected.crops.first().second;
        }
        const QStringList crops = crop_paths(selected);
        console_line(QStringLiteral("show_image_in_windows [") + crops.join(QStringLiteral(", ")) + QLatin1Char(']'));
        view_bridge::fill_crop_strip(window, strip_entries(crops));
        if (window.ui)
            window.ui->frame_image_search->show();
    } else {
        hits = selected.hits;
        if (window.ui)
            window.ui->frame_image_search->hide();
    }
    view_bridge::fill_result_grid(window, hits, search_kind::kImage);
    view_bridge::fill_query_strip(window, strip_entries(query_paths(list)));
    if (window.ui) {
        window.ui->frame_6->show();
        window.ui->stackedWidget->setCurrentWidget(window.ui->show);
    }
}

// Shows the whole-picture hits of the last query picture, whatever sorted_images_id says, and
// leaves the crop strip and the frames' visibility alone.
void AppFunctions::image_show(MainWindow& window)
{
    const SearchImageList& list = window.search_image_list;
    if (list.isEmpty()) {
        message_box(window, QStringLiteral("提示"), QStringLiteral("搜索结果异常"));
        return;
    }
    view_bridge::fill_result_grid(window, list.last().hits, search_kind::kImage);
    view_bridge::fill_query_strip(window, strip_entries(query_paths(list)));
    if (window.ui)
        window.ui->stackedWidget->setCurrentWidget(window.ui->show);
}
