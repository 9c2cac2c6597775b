// Replies of the search process as the window gets them, without a process:
// which request a reply answers, what it does to that request's progress
// bar, and what reaches the results page.
#include "controller_test_support.h"

#include "modules/libs/ui/dialogs.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/search_widgets/date_select_frame.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QCborStreamWriter>
#include <QStackedWidget>

using namespace controller_test;

namespace {

// Scores fall by one per hit, so the list is already in descending order: n = 3 in "/lib" gives
// /lib/p0.jpg at 90, p1 at 89 and p2 at 88. The folder is part of each path, so lists built from
// different folders share no path, and the listed paths tell which reply is on show.
SearchHits some_hits(const QString& folder, int n)
{
    SearchHits hits;
    for (int i = 0; i < n; ++i) {
        SearchHit h;
        h.folder_path = folder;
        h.folder_id = 1;
        h.path = folder + QStringLiteral("/p%1.jpg").arg(i);
        h.score = 90.0 - i;
        hits.append(h);
    }
    return hits;
}

// The form with one map per hit, turned into the QVariant type that process_result takes as the
// second element of a reply.
QVariant hits_payload(const SearchHits& hits)
{
    return hits_to_cbor(hits).toVariant();
}

// Hits as the search process sends them, after the bridge thread's conversion.
QVariant columns_payload(const SearchHits& hits)
{
    // The writer fills this array as it goes, so it is parsed only after write_hit_columns has
    // returned.
    QByteArray bytes;
    QCborStreamWriter writer(&bytes);
    write_hit_columns(writer, hits);
    return QCborValue::fromCbor(bytes).toVariant();
}

// Call sites build the result in braces, one ImageQueryHits per query picture. An empty pair of
// braces is a result with no query picture at all, which the "picture without any hit" row uses.
QVariant image_payload(const ImageSearchResult& result)
{
    return image_result_to_cbor(result).toVariant();
}

// Leaves the crop flag at its default and the crop list empty, so the hits belong to the query
// picture as a whole.
ImageQueryHits whole(const QString& query, const SearchHits& hits)
{
    ImageQueryHits q;
    q.query = query;
    q.hits = hits;
    return q;
}

// Each pair is the path of a crop picture and the hits found for it. The order of the pairs
// matters: the strip lists the crops in this order and the first one's hits are shown first. The
// plain hit list stays empty.
ImageQueryHits cropped(const QString& query, std::vector<std::pair<QString, SearchHits>> crops)
{
    ImageQueryHits q;
    q.query = query;
    q.cropped = true;
    q.crop_hits = std::move(crops);
    return q;
}

// The tests play both sides: sent() leaves the window as a request would, then process_result is
// called directly with a reply, and the window's pages, bars and lists are checked.
class SearchRepliesTest : public ControllerTest {
protected:
    // A request as send_search_request records it, with a bar of its own;
    // the bar of the request before is closed.
    void sent(const QString& kind)
    {
        // This has to come before the new bar is made, because the pointer is overwritten below. A
        // fresh window has no bar yet, hence the check.
        if (window->infoBar)
            window->infoBar->close();
        InfoBarOptions options;
        options.parent = window.get();
        options.position = InfoBarPosition::BOTTOM;
        // No time limit: the bar has to stay until a reply changes it.
        options.duration = -1;
        ProgressInfoBar* bar = ProgressInfoBar::create(QStringLiteral("请勿离开"), QStringLiteral("正在搜索中，请耐心等待..."), options);
        window->infoBar = bar;
        // The counter goes up before it is stored, so the newest entry is the one whose id equals
        // search_request_id; entries with a smaller id have been replaced. The entry and
        // window->infoBar refer to the same bar.
        window->search_requests.append({++window->search_request_id, kind, bar});
        // The kind is kept outside the list as well, because an answered request leaves the list.
        window->last_search_kind = kind;
    }
    // value() gives an entry with no bar when the index is out of range, where indexing would
    // fail. Call it before the reply is processed: the answered entry is then removed and the
    // indexes shift. The QPointer turns null once the bar is deleted.
    QPointer<ProgressInfoBar> bar_of(int index) { return window->search_requests.value(index).bar; }
    // Tells which page is current, not what it lists; tests that care about the content compare
    // listed_paths as well.
    bool results_shown() { return ui().stackedWidget->currentWidget() == ui().show; }
};

// One row holds the state before the reply, the reply itself and what the window must show
// afterwards. Rows are filled by position, so a field that is added or moved here shifts the
// values in the table.
struct ReplyCase {
    const char* name;
    QStringList requests;  // kinds sent, oldest first
    bool close_bar_first;  // the user closed the answered request's bar
    QVariantList reply;
    // This count decides whether a request has ended. With one request sent, 0 means the reply
    // finished it and 1 means more is to come. With two sent and 1 pending, the older one is
    // finished. In each row it equals the number of requests left.
    int pending_after;     // the engine's count once the reply is in
    bool shown;            // the results page now shows the reply
    QString error_bar;     // content of the "错误" bar ("" none)
    QString box;           // text of a "提示" box ("" none)
    // "请勿离开" is the title that sent() gives, so a row expecting it says that the reply left the
    // bar alone.
    QString bar_title;     // the answered request's bar afterwards ("" gone)
    int left;              // requests still waiting
};

TEST_F(SearchRepliesTest, EachReplyFindsItsRequestAndOnlyTheNewestIsShown)
{
    const SearchHits hits = some_hits(QStringLiteral("/lib"), 3);
    const QString description = QStringLiteral("description");
    const QString image = QStringLiteral("image");
    // The two error rows with a single request show what the count does. With 0 pending the bar
    // turns to "失败" and nothing is left; with 1 pending the error gets its own bar, while the
    // request keeps its title and its place in the list. The text with tags in it must come out
    // unchanged.
    const ReplyCase cases[] = {
        {"hits", {description}, false, {description, hits_payload(hits)}, 0, true, {}, {}, QStringLiteral("成功"), 0},
        {"hits as columns", {QStringLiteral("color")}, false, {QStringLiteral("color"), columns_payload(hits)}, 0, true, {}, {},
         QStringLiteral("成功"), 0},
        {"columns that do not hold together", {QStringLiteral("color")}, false,
         {QStringLiteral("color"), QVariantMap{{QStringLiteral("count"), 1}}}, 0, false, QStringLiteral("搜索结果无法识别"), {},
         QStringLiteral("失败"), 0},
        {"no hits", {QStringLiteral("ocr")}, false, {QStringLiteral("ocr"), hits_payload({})}, 0, true, {}, {},
         QStringLiteral("成功"), 0},
        {"picture without any hit", {image}, false, {image, image_payload({})}, 0, false, {},
         QStringLiteral("没有找到相似图片"), QStringLiteral("成功"), 0},
        {"error that ends the request", {description}, false, {QStringLiteral("error"), QStringLiteral("坏了 <b>x</b>")}, 0,
         false, QStringLiteral("坏了 <b>x</b>"), {}, QStringLiteral("失败"), 0},
        {"error of one picture, the answer follows", {image}, false, {QStringLiteral("error"), QStringLiteral("无法打开")}, 1,
         false, QStringLiteral("无法打开"), {}, QStringLiteral("请勿离开"), 1},
        {"model announced", {description}, false, {QStringLiteral("init_model"), QString()}, 1, false, {}, {},
         QStringLiteral("模型启动中"), 1},
        {"reply of a request a newer one replaced", {description, description}, false,
         {description, hits_payload(hits)}, 1, false, {}, {}, {}, 1},
        {"error of a replaced request", {description, QStringLiteral("color")}, false,
         {QStringLiteral("error"), QStringLiteral("旧的错误")}, 1, false, {}, {}, {}, 1},
        {"late reply after its bar was closed", {QStringLiteral("color")}, true, {QStringLiteral("color"), hits_payload(hits)},
         0, true, {}, {}, {}, 0},
        {"unknown kind", {description}, false, {QStringLiteral("video"), QVariantList{}}, 1, false, {}, {},
         QStringLiteral("请勿离开"), 1},
        {"a result that cannot be read", {description}, false, {description, QStringLiteral("garbage")}, 0, false,
         QStringLiteral("搜索结果无法识别"), {}, QStringLiteral("失败"), 0},
    };
    for (const ReplyCase& c : cases) {
        // All rows share one test body, so a failure needs the row's name to be placed. A failed
        // ASSERT ends the whole test, and the rows after it do not run.
        SCOPED_TRACE(c.name);
        // A new window per row drops the requests, bars and boxes of the row before, so that
        // bar_of(0) is this row's oldest request and the bar counts start at none.
        window = std::make_unique<MainWindow>();
        // A child widget counts as visible only while its window is shown, and the checks on the
        // answered bar ask isVisible().
        window->show();
        // Starting on another page makes results_shown() prove that the reply itself switched to
        // the results.
        ui().stackedWidget->setCurrentWidget(ui().page_home);
        for (const QString& kind : c.requests)
            sent(kind);
        // Index 0 is the oldest request, the one the reply belongs to. The pointer is taken now
        // because the entry may be gone from the list afterwards.
        QPointer<ProgressInfoBar> answered = bar_of(0);
        if (c.close_bar_first) {
            answered->close();
            QCoreApplication::processEvents();
            // Without a running event loop, processEvents() leaves deletions put off by
            // deleteLater() undone, so they are sent by type. A bar that closing has marked for
            // deletion is then gone before the reply arrives.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        AppFunctions::process_result(*window, c.reply, c.pending_after);
        QCoreApplication::processEvents();
        EXPECT_EQ(results_shown(), c.shown);
        if (c.error_bar.isEmpty()) {
            EXPECT_TRUE(bars(*window, QStringLiteral("错误")).isEmpty());
        } else {
            const auto errors = bars(*window, QStringLiteral("错误"));
            // The size is asserted first because the lines below index the list.
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors[0]->content(), c.error_bar);
            // An error stays on screen until it is closed by hand.
            EXPECT_EQ(errors[0]->duration(), -1);
        }
        const auto tips = boxes(*window, QStringLiteral("提示"));
        EXPECT_EQ(tips.size(), c.box.isEmpty() ? 0 : 1);
        if (!tips.isEmpty())
            EXPECT_EQ(tips[0]->contentLabel->text(), c.box);
        // Sent only after the last use of the pointers in errors and tips, since widgets may be
        // deleted here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Gone can mean deleted, where the QPointer is null, or merely hidden; either will do. A
        // row that expects a title needs the bar to be alive.
        if (c.bar_title.isEmpty())
            EXPECT_TRUE(!answered || !answered->isVisible());
        else
            EXPECT_TRUE(answered && answered->title() == c.bar_title);
        EXPECT_EQ(window->search_requests.size(), c.left);
    }
}

TEST_F(SearchRepliesTest, TextRepliesHideTheLeftColumnAndKeepThePictureResults)
{
    // Set up as if a picture search had been answered before: one query picture, not searched by
    // crop, with one hit and no crops.
    window->search_image_list = {{QStringLiteral("/q.jpg"), false, some_hits(QStringLiteral("/a"), 1), {}}};
    window->select_file = QStringLiteral("/q.jpg");
    // Shown beforehand, so that finding it hidden later is the reply's doing.
    ui().frame_6->show();
    sent(QStringLiteral("filename"));
    AppFunctions::process_result(*window, {QStringLiteral("filename"), hits_payload(some_hits(QStringLiteral("/b"), 2))}, 0);
    EXPECT_TRUE(results_shown());
    // isHidden() reads the widget's own flag, so the result does not depend on whether the window
    // is on screen.
    EXPECT_TRUE(ui().frame_6->isHidden());
    EXPECT_EQ(window->search_image_list.size(), 1);
    EXPECT_EQ(window->select_file, QStringLiteral("/q.jpg"));

    // Hits as columns (the search process's form) list the pictures that the
    // same hits as maps list.
    AppFunctions::init_image_show(*window);
    sent(QStringLiteral("filename"));
    AppFunctions::process_result(*window, {QStringLiteral("filename"), hits_payload(some_hits(QStringLiteral("/b"), 2))}, 0);
    // Read before the next reply, which replaces the list.
    const QStringList from_maps = listed_paths(window->image_show_right.data());
    // Without this, two empty lists would compare equal below and the test would pass without
    // listing anything.
    ASSERT_EQ(from_maps.size(), 2);
    sent(QStringLiteral("filename"));
    AppFunctions::process_result(*window, {QStringLiteral("filename"), columns_payload(some_hits(QStringLiteral("/c"), 2))}, 0);
    QStringList expected = from_maps;
    // /b/p0.jpg becomes /c/p0.jpg. The second reply uses another folder so that a list left over
    // from the first cannot pass for the new one.
    expected.replaceInStrings(QStringLiteral("/b/"), QStringLiteral("/c/"));
    EXPECT_EQ(listed_paths(window->image_show_right.data()), expected);
}

TEST_F(SearchRepliesTest, PictureRepliesSelectTheWantedQueryPicture)
{
    // Lists of one, two and three hits in different folders, so the paths on the right side show
    // which query picture or crop was selected.
    const SearchHits a = some_hits(QStringLiteral("/a"), 1), b = some_hits(QStringLiteral("/b"), 2),
                     c = some_hits(QStringLiteral("/c"), 3);
    AppFunctions::init_image_show(*window);
    // -1: the last query picture (added from the results page) comes first.
    window->sorted_images_id = -1;
    sent(QStringLiteral("image"));
    AppFunctions::process_result(
        *window,
        {QStringLiteral("image"),
         image_payload({whole(QStringLiteral("/q1.jpg"), a), whole(QStringLiteral("/q2.jpg"), b), whole(QStringLiteral("/q3.jpg"), c)})},
        0);
    // The list keeps the order of the reply and just the selection moves: of three pictures, -1
    // picks the third, /q3.jpg. The right side then lists its three hits while the left column
    // still runs from q1 to q3.
    ASSERT_EQ(window->search_image_list.size(), 3);
    EXPECT_EQ(window->select_file, QStringLiteral("/q3.jpg"));
    EXPECT_TRUE(results_shown());
    EXPECT_TRUE(ui().frame_6->isVisibleTo(window.get()));
    EXPECT_TRUE(ui().frame_image_search->isHidden());
    const auto paths = [](const SearchHits& hits) {
        QStringList p;
        for (const SearchHit& h : hits)
            p << h.path;
        return p;
    };
    EXPECT_EQ(listed_paths(window->image_show_right.data()), paths(c));
    EXPECT_EQ(listed_paths(window->image_show_left.data()),
              (QStringList{QStringLiteral("/q1.jpg"), QStringLiteral("/q2.jpg"), QStringLiteral("/q3.jpg")}));

    // Subject crops: the first crop's hits, the crop strip's area shown.
    window->sorted_images_id = 0;
    sent(QStringLiteral("image"));
    AppFunctions::process_result(
        *window,
        {QStringLiteral("image"),
         image_payload({cropped(QStringLiteral("/q1.jpg"), {{QStringLiteral("/tmp/c1.jpg"), a}, {QStringLiteral("/tmp/c2.jpg"), b}})})},
        0);
    // One entry after the three of the previous reply: a picture reply replaces the list and does
    // not add to it.
    ASSERT_EQ(window->search_image_list.size(), 1);
    EXPECT_TRUE(window->search_image_list[0].by_crop);
    ASSERT_EQ(window->search_image_list[0].crops.size(), 2);
    EXPECT_EQ(window->search_image_list[0].crops[1].first, QStringLiteral("/tmp/c2.jpg"));
    EXPECT_FALSE(ui().frame_image_search->isHidden());
    EXPECT_EQ(listed_paths(window->image_show_right.data()), paths(a));
    EXPECT_EQ(listed_paths(window->image_show_left_mainBody.data()),
              (QStringList{QStringLiteral("/tmp/c1.jpg"), QStringLiteral("/tmp/c2.jpg")}));
    // A click on the second crop shows its hits; selection and strips stay.
    AppFunctions::get_current_label_path_main_body(*window, {{QStringLiteral("imagePath"), QStringLiteral("/tmp/c2.jpg")}});
    // The first crop has one hit and the second has two, so the change of list can be seen.
    EXPECT_EQ(listed_paths(window->image_show_right.data()), paths(b));
    EXPECT_EQ(window->select_file, QStringLiteral("/q1.jpg"));
    // A crop path that is not in the entry empties the right side, unlike an unknown query picture
    // further down, which leaves the page as it was.
    AppFunctions::get_current_label_path_main_body(*window, {{QStringLiteral("imagePath"), QStringLiteral("/tmp/none.jpg")}});
    EXPECT_TRUE(listed_paths(window->image_show_right.data()).isEmpty());

    // Clicks in the strips: a query picture with a plain hit list hides the
    // crop area; an unknown one (a back button emptied the list) changes
    // nothing but the selection.
    window->search_image_list.append({QStringLiteral("/q2.jpg"), false, b, {}});
    AppFunctions::get_current_label_path(*window, {{QStringLiteral("imagePath"), QStringLiteral("/q2.jpg")}});
    EXPECT_EQ(window->select_file, QStringLiteral("/q2.jpg"));
    EXPECT_TRUE(ui().frame_image_search->isHidden());
    // A click that carries no path keeps the current selection.
    AppFunctions::get_current_label_path(*window, {});
    EXPECT_EQ(window->select_file, QStringLiteral("/q2.jpg"));
    // Returning to the picture with crops shows the crop area again. The next click needs it on
    // show, to prove that an unknown picture does not hide it.
    AppFunctions::get_current_label_path(*window, {{QStringLiteral("imagePath"), QStringLiteral("/q1.jpg")}});
    EXPECT_FALSE(ui().frame_image_search->isHidden());
    AppFunctions::get_current_label_path(*window, {{QStringLiteral("imagePath"), QStringLiteral("/gone.jpg")}});
    EXPECT_EQ(window->select_file, QStringLiteral("/gone.jpg"));
    EXPECT_FALSE(ui().frame_image_search->isHidden());
}

// The results page's "前N, 评分>=P" says what the search on show applied:
// a description has no minimum score, the full-text and colour searches
// list every match.
TEST_F(SearchRepliesTest, TheTopKButtonSaysWhatTheSearchOnShowApplied)
{
    AppFunctions::init_image_show(*window);
    struct Case {
        QString kind;
        QString text;
        bool enabled;
    };
    // The description stands first and last: after the kinds that disable the button, its text and
    // its enabled state have to come back. The two trailing spaces are part of the expected text.
    const Case cases[] = {
        {QStringLiteral("description"), QStringLiteral("前120, 评分>=0  "), true},
        {QStringLiteral("filename"), QStringLiteral("全部结果  "), false},
        {QStringLiteral("ocr"), QStringLiteral("全部结果  "), false},
        {QStringLiteral("color"), QStringLiteral("全部结果  "), false},
        {QStringLiteral("image"), QStringLiteral("前120, 评分>=30  "), true},
        {QStringLiteral("description"), QStringLiteral("前120, 评分>=0  "), true},
    };
    // One window serves all rows, so each reply has to overwrite what the one before left on the
    // button.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        sent(c.kind);
        // Picture replies are grouped by query picture and the other kinds are plain hit lists, so
        // the payload has to match the kind.
        const QVariant payload = c.kind == QStringLiteral("image")
                                     ? image_payload({whole(QStringLiteral("/q.jpg"), some_hits(QStringLiteral("/a"), 2))})
                                     : hits_payload(some_hits(QStringLiteral("/a"), 2));
        AppFunctions::process_result(*window, {c.kind, payload}, 0);
        ASSERT_TRUE(window->image_show_right && window->image_show_right->date_select_frame);
        SearchParamButton* button = window->image_show_right->date_select_frame->search_param_button;
        ASSERT_TRUE(button);
        EXPECT_EQ(button->text(), c.text);
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
}

// The chooser of pictures to search with, from the start page and from the
// results page, is titled in the window's language (by the start page's
// button that opens it); cancelled, it starts nothing.
TEST_F(SearchRepliesTest, ThePictureChooserIsTitledInChinese)
{
    QStringList captions;
    ui_dialogs::Hooks hooks;
    // Stands in for the file dialog: it notes the caption and returns an empty list, as a
    // cancelled dialog does. It holds captions by reference, so captions is declared before the
    // hooks and outlives them.
    hooks.open_files = [&](QWidget*, const QString& caption, const QString&, const QString&) {
        captions << caption;
        return QStringList();
    };
    ui_dialogs::ScopedHooks scoped(hooks);
    AppFunctions::add_images_search(*window);
    AppFunctions::add_images_search_from_show(*window);
    // Two equal captions in the list: each of the two entry points opened the chooser exactly
    // once.
    EXPECT_EQ(captions, QStringList(2, QStringLiteral("选择图片搜索")));
    EXPECT_TRUE(window->search_requests.isEmpty());
}

TEST_F(SearchRepliesTest, ModelAnnouncementThenAnswerOnTheSameBar)
{
    sent(QStringLiteral("description"));
    QPointer<ProgressInfoBar> bar = bar_of(0);
    // One request still pending: the announcement changes the bar's text but does not end the
    // request, so the answer below finds the same bar.
    AppFunctions::process_result(*window, {QStringLiteral("init_model"), QString()}, 1);
    EXPECT_EQ(bar->title(), QStringLiteral("模型启动中"));
    EXPECT_EQ(bar->content(), QStringLiteral("首次需要加载模型"));
    // An empty hit list still counts as success.
    AppFunctions::process_result(*window, {QStringLiteral("description"), hits_payload({})}, 0);
    EXPECT_EQ(bar->title(), QStringLiteral("成功"));
    // The loading message must not stay under the success title.
    EXPECT_EQ(bar->content(), QString());
    // The success closes the bar after a second.
    EXPECT_TRUE(wait_until([&] { return !bar || !bar->isVisible(); }, 5000));
}

} // namespace
