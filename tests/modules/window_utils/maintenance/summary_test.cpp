// The library summary page: its rows and totals from the folder map, and the
// page itself on the main window's form over a real library.

#include "library_fixture.h"
#include "shots.h"

#include "modules/window_utils/maintenance/data_summary.h"
#include "modules/window_utils/maintenance/summary_rows.h"

#include "fluent/labels.h"
#include "fluent/progress.h"
#include "fluent/theme.h"
#include "modules/forms/dark_css.h"
#include "modules/forms/main_form.h"
#include "app/main_window.h"
#include "fluent/views.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QMainWindow>
#include <QTest>

namespace {

// Texts from UTF-8 literals.
inline QStringList texts(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

// Builds the map that get_folder_info reads: one entry for each path, plus quenra_folder_list with
// the paths in the order given, which is the order expected of the rows. The folders share id 1,
// since no expected row shows an id.
Json folder_map(const std::vector<std::pair<std::string, Json>>& folders)
{
    Json map = Json::object();
    Json list = Json::array();
    for (const auto& [path, record] : folders) {
        map[path] = Json{{"folder_id", 1}, {"folder_info", record}};
        list.push_back(path);
    }
    map["quenra_folder_list"] = list;
    return map;
}

// One expected row of nine cells: path, total, indexed and failed counts, image search flag,
// chosen subjects, then the OCR, face and colour flags.
QStringList row(const char* path, const char* c1, const char* c2, const char* c3, const char* c4, const char* c5,
                const char* c6, const char* c7, const char* c8)
{
    QStringList out;
    for (const char* c : {path, c1, c2, c3, c4, c5, c6, c7, c8})
        out << QString::fromUtf8(c);
    return out;
}

// The cases separate a missing value from a null one. A missing or null total shows as 0, but a
// missing failed count stays blank while a null one shows as 0. Flags are blank for a null or
// empty record; once the record holds anything, a flag it lacks shows as 否.
TEST(SummaryRowsTest, RowsAndTotalsFollowTheFolderList)
{
    // 鞋子 is 0 here, so the subjects cell lists just 服装 and 箱包.
    const Json full = Json::parse(R"({"is_imageSearch": 1, "is_mainBody": 1, "is_ocr": 0, "is_face": 1,
        "is_color": 0, "mainBody_select": {"服装": 1, "鞋子": 0, "箱包": 1}, "image_total": 120,
        "indexed_image": 100, "exception_image": 3})");
    struct Case {
        const char* name;
        Json map;
        std::vector<QStringList> rows;
        qint64 total, indexed;
    } const cases[] = {
        {"no list", Json::object(), {}, 0, 0},
        {"empty list", Json{{"quenra_folder_list", Json::array()}}, {}, 0, 0},
        {"every flag and count", folder_map({{"/p/a", full}}),
         {row("/p/a", "120", "100", "3", "是", "服装, 箱包", "否", "是", "否")}, 120, 100},
        {"no record, null and empty record",
         folder_map({{"/p/none", Json()}, {"/p/empty", Json::object()}}),
         {row("/p/none", "0", "0", "", "", "", "", "", ""), row("/p/empty", "0", "0", "", "", "", "", "", "")}, 0, 0},
        {"counts never written",
         folder_map({{"/p/n", Json{{"is_ocr", 1}, {"image_total", nullptr}, {"indexed_image", nullptr},
                                   {"exception_image", nullptr}}}}),
         {row("/p/n", "0", "0", "0", "否", "", "是", "否", "否")}, 0, 0},
        {"subjects need both flags",
         folder_map({{"/p/s", Json{{"is_mainBody", 1}, {"mainBody_select", Json{{"服装", 1}}}}},
                     {"/p/t", Json{{"is_imageSearch", true}, {"is_mainBody", true}, {"mainBody_select", Json{{"服装", 0}}}}}}),
         {row("/p/s", "0", "0", "", "否", "", "否", "否", "否"), row("/p/t", "0", "0", "", "是", "", "否", "否", "否")},
         0, 0},
        {"totals add up, the list order stays",
         folder_map({{"/z", Json{{"image_total", 120}, {"indexed_image", 100}}},
                     {"/a", Json{{"image_total", 80}, {"indexed_image", nullptr}}}}),
         {row("/z", "120", "100", "", "否", "", "否", "否", "否"), row("/a", "80", "0", "", "否", "", "否", "否", "否")},
         200, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case the totals are 120 + 80 = 200 and 100 + 0 = 100, as a null count adds
        // nothing, and /z stays ahead of /a because the list says so.
        const FolderSummary s = get_folder_info(c.map);
        EXPECT_EQ(s.folder_data, c.rows);
        EXPECT_EQ(s.image_total_all, c.total);
        EXPECT_EQ(s.indexed_image_all, c.indexed);
    }
    // A count stored as text must throw instead of being taken as 0 the way a null is.
    EXPECT_THROW(get_folder_info(folder_map({{"/x", Json{{"image_total", "many"}}}})), std::invalid_argument);
}

// Covers two helpers on their own: the joined text of the chosen subjects, and the last part of a
// path used as the folder's name.
TEST(SummaryRowsTest, SelectionTextAndFolderNames)
{
    EXPECT_EQ(generate_selection_text(Json()), QString());
    EXPECT_EQ(generate_selection_text(Json::object()), QString());
    // true, 1 and 1.0 choose a subject; the string "1", 0 and null do not. The result keeps the
    // order of the object, so b comes before a.
    EXPECT_EQ(generate_selection_text(Json::parse(R"({"b": 1, "a": true, "c": "1", "d": 0, "e": null, "f": 1.0})")),
              QStringLiteral("b, a, f"));
    // A trailing slash is dropped before the last part is taken, a backslash is an ordinary
    // character of the name, and the root, which has no last part, stays "/".
    struct Name {
        const char* path;
        const char* name;
    } const names[] = {
        {"/home/me/photos/2023", "2023"}, {"/home/me/photos/", "photos"}, {"/srv/a\\b", "a\\b"},
        {"/", "/"},                       {"relative", "relative"},
    };
    for (const Name& n : names)
        EXPECT_EQ(folder_name_of(QString::fromUtf8(n.path)), QString::fromUtf8(n.name)) << n.path;
}

// Sets the main window's form on a bare QMainWindow, under the dark style sheet and with the
// summary page in front. Each DataSummary a test builds works on this same form, so what an
// earlier one left in the table is still there for the next.
class SummaryPageTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        form.setupUi(&host);
        form.styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
        form.stackedWidget->setCurrentWidget(form.picture_tree);
        form.stackedWidget_3->setCurrentWidget(form.page_summary);
    }
    // The theme belongs to the whole process and building a DataSummary turns it dark, so it is
    // put back for the tests that follow.
    void TearDown() override { setTheme(Theme::LIGHT); }

    QString cell(int r, int c) const
    {
        const QTableWidgetItem* item = form.tableView->item(r, c);
        return item ? item->text() : QStringLiteral("<none>");
    }
    QString tip(int r, int c) const
    {
        const QTableWidgetItem* item = form.tableView->item(r, c);
        return item ? item->toolTip() : QStringLiteral("<none>");
    }
    // Ids and names run together from first: (10, 9) gives ids 10 to 18 and the names folder_10 to
    // folder_18. Each folder counts 10 files, 9 indexed and 1 failed, without any file rows.
    void add_plain_folders(int first, int count) const
    {
        for (int i = first; i < first + count; ++i) {
            add_folder(i, QStringLiteral("/library/folder_%1").arg(i, 2, 10, QLatin1Char('0')),
                       Json{{"is_imageSearch", 1}, {"is_ocr", 1}}, 0);
            set_counts(i, 10, 9, 1);
        }
    }

    QMainWindow host;
    Ui_MainWindow form;
};

// Builds the page object twice over one form. The second round shows that the settings hold and
// that the delegates do not pile up on the table.
TEST_F(SummaryPageTest, ConstructionSetsUpTableAndGaugeOnce)
{
    // Starting light makes the check for the dark theme below prove that the construction itself
    // switches it.
    setTheme(Theme::LIGHT);
    for (int round = 0; round < 2; ++round) {
        DataSummary summary(form);
        EXPECT_TRUE(isDarkTheme());
        EXPECT_EQ(form.tableView->columnCount(), 9);
        QStringList headers;
        for (int c = 0; c < 9; ++c)
            headers << form.tableView->horizontalHeaderItem(c)->text();
        EXPECT_EQ(headers, DataSummary::header_labels());
        EXPECT_EQ(form.tableView->horizontalHeader()->sectionResizeMode(4), QHeaderView::Stretch);
        EXPECT_FALSE(form.tableView->verticalHeader()->isVisible() && form.tableView->verticalHeader()->isVisibleTo(&host));
        EXPECT_FALSE(form.tableView->wordWrap());
        EXPECT_TRUE(form.tableView->isSelectRightClickedRow());
        EXPECT_TRUE(qobject_cast<CustomTableItemDelegate*>(form.tableView->itemDelegate()));
        EXPECT_EQ(form.RadialGauge->strokeWidth(), 18);
        EXPECT_TRUE(form.RadialGauge->isTextVisible());
        // A font set by a style sheet is applied when the widget is polished, so this comes before
        // the font is read.
        form.RadialGauge->ensurePolished();
        EXPECT_EQ(QFontInfo(form.RadialGauge->font()).pixelSize(), 48);
        // An object given up with deleteLater stays a child until its deferred delete is handled.
        // Sending those events first means the count below sees only the delegates that remain.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(form.tableView->findChildren<GridTableItemDelegate*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    }
}

// Follows one page through filling, growing counts, added folders and removed folders, calling
// set_table_data after each change because the page is expected to change at that call.
TEST_F(SummaryPageTest, RowsTotalsAndRefreshAfterFoldersGo)
{
    add_folder(1, QStringLiteral("/library/家庭 照片"),
               Json{{"is_imageSearch", 1}, {"is_mainBody", 1}, {"mainBody_select", Json{{"服装", 1}, {"人脸", 1}}},
                    {"is_face", 1}},
               2, 1);
    // Differs on purpose from the 3 file rows added above: the page must show the stored counts,
    // not count rows.
    set_counts(1, 1234, 1000, 2);
    // This name and the next must come out unchanged, neither read as markup nor split at the
    // backslash.
    add_folder(2, QStringLiteral("/library/<b>bold"), Json::object(), 0);
    add_folder(3, QStringLiteral("/library/a\\b"), Json{{"is_color", 1}}, 0);
    DataSummary summary(form);
    summary.set_table_data();
    // The table keeps at least 8 rows: three folders fill rows 0 to 2, and rows 3 to 7 have no
    // items.
    EXPECT_EQ(form.tableView->rowCount(), 8);
    EXPECT_EQ(cell(0, 0), QStringLiteral("家庭 照片"));
    EXPECT_EQ(tip(0, 0), QStringLiteral("/library/家庭 照片"));
    EXPECT_EQ(QStringList({cell(0, 1), cell(0, 2), cell(0, 3), cell(0, 4), cell(0, 5), cell(0, 7)}),
              texts({"1234", "1000", "2", "是", "服装, 人脸", "是"}));
    EXPECT_EQ(tip(0, 5), cell(0, 5));
    EXPECT_EQ(cell(1, 0), QStringLiteral("<b>bold"));
    EXPECT_EQ(cell(2, 0), QStringLiteral("a\\b"));
    EXPECT_EQ(cell(3, 0), QStringLiteral("<none>"));
    EXPECT_EQ(form.SubtitleLabel_total->text(), QStringLiteral("文件总数   : 1234"));
    EXPECT_EQ(form.SubtitleLabel_indexed->text(), QStringLiteral("可搜索文件数: 1000"));
    // The gauge runs up to the total and stands at the indexed count, so its number is 1000 and
    // not a percentage.
    EXPECT_EQ(form.RadialGauge->maximum(), 1234);
    EXPECT_EQ(form.RadialGauge->value(), 1000);

    // The gauge's number stays inside its arc, also with seven digits.
    const auto fits = [&] {
        form.RadialGauge->ensurePolished();
        // 150 less a stroke of 18 on both sides and 8 to spare leaves 106 pixels for the number.
        const int inner = 150 - 2 * 18 - 8;
        return QFontMetrics(form.RadialGauge->font()).horizontalAdvance(QString::number(form.RadialGauge->value())) <=
               inner;
    };
    EXPECT_TRUE(fits());
    // The indexed count grows from four digits to seven, which fits the same width only in a
    // smaller font, hence the check for less than 48 pixels.
    set_counts(1, 2000000, 1500000, 0);
    summary.set_table_data();
    EXPECT_EQ(form.RadialGauge->value(), 1500000);
    EXPECT_TRUE(fits());
    EXPECT_LT(QFontInfo(form.RadialGauge->font()).pixelSize(), 48);

    add_plain_folders(10, 9);
    summary.set_table_data();
    // 3 folders and 9 new ones make 12 rows, so the table grows past its minimum of 8.
    EXPECT_EQ(form.tableView->rowCount(), 12);
    EXPECT_EQ(cell(11, 0), QStringLiteral("folder_18"));

    // Folders leave the library: their rows leave the page, down to none.
    for (int id = 2; id < 19; ++id)
        db->execute_query_(QStringLiteral("DELETE FROM FolderBase WHERE folder_id=?"), {id}, true);
    // A new page object on the same form must also clear what the earlier one wrote: with only
    // folder 1 left, the table shrinks from 12 rows to 8 and row 1 loses its item.
    DataSummary again(form);
    again.set_table_data();
    EXPECT_EQ(form.tableView->rowCount(), 8);
    EXPECT_EQ(cell(0, 0), QStringLiteral("家庭 照片"));
    EXPECT_EQ(cell(1, 0), QStringLiteral("<none>"));
    // With no folder left the totals fall to 0 and the gauge gets an empty range, so old numbers
    // must not stay on the page.
    db->execute_query_(QStringLiteral("DELETE FROM FolderBase"), {}, true);
    again.set_table_data();
    EXPECT_EQ(cell(0, 0), QStringLiteral("<none>"));
    EXPECT_EQ(form.SubtitleLabel_total->text(), QStringLiteral("文件总数   : 0"));
    EXPECT_EQ(form.RadialGauge->maximum(), 0);
}

// A refresh that cannot read the folders must not throw or half clear the page: it prints
// something and leaves rows and totals as they were.
TEST_F(SummaryPageTest, FailedReadLeavesThePageAsItWas)
{
    add_plain_folders(1, 2);
    DataSummary summary(form);
    summary.set_table_data();
    ASSERT_EQ(cell(1, 0), QStringLiteral("folder_02"));
    // A folder record that is not JSON makes the folder map unreadable.
    db->execute_query_(QStringLiteral("UPDATE FolderBase SET folder_info='{not json' WHERE folder_id=2"), {}, true);
    // Capturing starts just before the refresh, so the text found comes from the failed read and
    // not from the set-up. Its wording is not checked.
    testing::internal::CaptureStdout();
    summary.set_table_data();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(cell(1, 0), QStringLiteral("folder_02"));
    // 2 folders of 10 files each, still from the refresh that worked.
    EXPECT_EQ(form.SubtitleLabel_total->text(), QStringLiteral("文件总数   : 20"));
}

// Column 1, the total, is white in the dark theme and red in the light one, selected or not. The
// same delegate is asked before and after the switch, without a refresh between, so it has to
// choose the colour at each call.
TEST_F(SummaryPageTest, TotalColumnColourFollowsTheTheme)
{
    add_plain_folders(1, 1);
    DataSummary summary(form);
    summary.set_table_data();
    form.tableView->selectRow(0);
    auto* delegate = qobject_cast<CustomTableItemDelegate*>(form.tableView->itemDelegate());
    ASSERT_TRUE(delegate);
    auto colour = [&](int column, QPalette::ColorRole role) {
        // A fresh option for each question keeps a colour set by an earlier one from being read
        // again.
        QStyleOptionViewItem option;
        delegate->initStyleOption(&option, form.tableView->model()->index(0, column));
        return option.palette.color(role);
    };
    EXPECT_EQ(colour(1, QPalette::Text), QColor(Qt::white));
    EXPECT_EQ(colour(1, QPalette::HighlightedText), QColor(Qt::white));
    // Column 2 stands for the columns without the special colour: it must not be red in either
    // theme.
    const QColor other_dark = colour(2, QPalette::Text);
    EXPECT_NE(other_dark, QColor(Qt::red));
    setTheme(Theme::LIGHT);
    EXPECT_EQ(colour(1, QPalette::Text), QColor(Qt::red));
    EXPECT_EQ(colour(1, QPalette::HighlightedText), QColor(Qt::red));
    EXPECT_NE(colour(2, QPalette::Text), QColor(Qt::red));
}

TEST_F(SummaryPageTest, EmptyLibraryScreenshot)
{
    // A first start: no folder yet. The gauge's empty range draws no arc of
    // its own and the page stays dark.
    DataSummary summary(form);
    summary.set_table_data();
    host.resize(1280, 800);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Runs the event loop a little longer, so that pending layout and paint work is done before
    // the picture is taken.
    QTest::qWait(30);
    EXPECT_FALSE(save_shot(host, QStringLiteral("maintenance_summary_empty")).isEmpty());
    EXPECT_EQ(form.SubtitleLabel_total->text(), QStringLiteral("文件总数   : 0"));
    EXPECT_EQ(form.RadialGauge->value(), 0);
}

TEST_F(SummaryPageTest, Screenshots)
{
    add_folder(1, QStringLiteral("/home/me/Pictures/家庭 照片"),
               Json{{"is_imageSearch", 1}, {"is_mainBody", 1}, {"mainBody_select", Json{{"服装", 1}, {"箱包", 1}}},
                    {"is_face", 1}, {"is_ocr", 1}},
               0);
    set_counts(1, 1234, 1000, 34);
    add_plain_folders(2, 4);
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        // The kit may still be light when the page is first filled: the page
        // must come out dark inside the dark window all the same.
        setTheme(theme);
        // Built anew in each round, after the theme is set, so both starting themes go through
        // construction and filling on the same form.
        DataSummary summary(form);
        summary.set_table_data();
        host.resize(1280, 800);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QTest::qWait(30);
        EXPECT_FALSE(save_shot(host, QStringLiteral("maintenance_summary_%1").arg(QLatin1String(name))).isEmpty());
        // The table's empty lower part is as dark as the window around it.
        const QImage shot = host.grab().toImage();
        // A point in the middle of the table's width and 20 pixels above its lower edge, mapped to
        // the host because the picture covers the whole host.
        const QPoint probe = form.tableView->mapTo(&host, QPoint(form.tableView->width() / 2,
                                                                 form.tableView->height() - 20));
        // Lightness runs from 0 to 255, so below 90 is clearly dark, while a light background
        // would be far above it.
        EXPECT_LT(shot.pixelColor(probe).lightness(), 90) << name;
    }
}

}  // namespace

namespace {

// The page as the program shows it before its first refresh (the window is
// up while the start-up still checks its models): built while the kit was
// still in its light default, inside the dark window.
TEST(SummaryPageInWindowTest, DarkBeforeTheFirstRefresh)
{
    // Must come before the window is built, since the test is about widgets created while the kit
    // is light.
    setTheme(Theme::LIGHT);
    MainWindow window;
    window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
    window.ui->stackedWidget->setCurrentWidget(window.ui->picture_tree);
    window.ui->stackedWidget_3->setCurrentWidget(window.ui->page_summary);
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(30);
    EXPECT_FALSE(save_shot(window, QStringLiteral("maintenance_summary_before_refresh")).isEmpty());
    const QImage shot = window.grab().toImage();
    GridTableWidget* table = window.ui->tableView;
    // Probes the middle of the table and a point near its top edge, as the two may be painted by
    // different parts of the widget.
    for (const QPoint& at : {QPoint(table->width() / 2, table->height() / 2), QPoint(table->width() / 2, 20)}) {
        const QColor colour = shot.pixelColor(table->mapTo(&window, at));
        EXPECT_LT(colour.lightness(), 90) << colour.name().toStdString();
    }
    // And so is every other kit widget of the window (the summary button's
    // text above the tree, the gauge's empty arc).
    EXPECT_TRUE(isDarkTheme());
    // This test has no fixture to restore the theme, so it does so itself.
    setTheme(Theme::LIGHT);
}

}  // namespace
