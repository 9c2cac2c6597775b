// The search filter widgets in the main window, for a person to look at
// (<build>/test_artifacts/search_widgets_*.png), and what that person checks:
// the ground of the theme, every text whole, the controls of each bar shown
// and apart. The main window is always dark (the program sets the kit dark
// when it builds the window and the search box), so its pages are taken in
// the dark theme; the drop-downs follow the kit's theme and are taken in
// both.

#include "widgets_fixture.h"

#include "screen_checks.h"

#include "app/main_window.h"
#include "fluent/round_menu.h"
#include "modules/db_manager/database_client.h"
#include "modules/forms/dark_css.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/search_widgets/add_date_button.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"
#include "modules/ui_manager/search_widgets/color_button_frame.h"
#include "modules/ui_manager/search_widgets/date_select_frame.h"
#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

#include <tuple>
#include <QTest>

namespace {

class ScreenshotsTest : public WidgetsTest
{
};

}  // namespace

// Runs one pass for each theme, with a new main window each time. A pass fills the window with
// both filter bars, the search box, the colour rows and the subject button. It takes the two page
// shots in the dark pass only, then the colour row, the menus, the scope list and the calendar in
// both. The database rows are made once before the loop, because the scope lists read them while
// the bars are being built.
TEST_F(ScreenshotsTest, FilterBarSearchBoxAndColourRow)
{
    KnowledgeBaseManager db;
    for (const char* name : {"旅行 2024", "家庭相册", "scans"}) {
        QDir(work.path()).mkpath(QString::fromUtf8(name));
        // The id is the number of folders already stored plus one, giving 1, 2 and 3. The empty
        // array is the default for a missing key, so the first count is 0.
        db.insert_folder(db.get_all_folder().value("quenra_folder_list", Json::array()).size() + 1,
                         work.file(QString::fromUtf8(name)), Json::object());
    }
    const Json palette = Json::parse("[[231, 76, 60], [241, 196, 15], [46, 204, 113], [52, 152, 219], "
                                     "[155, 89, 182], [236, 240, 241], [52, 73, 94], [0, 0, 0]]");
    for (const auto& [theme, theme_name] : {std::pair{Theme::LIGHT, "light"}, std::pair{Theme::DARK, "dark"}}) {
        SCOPED_TRACE(theme_name);
        const bool dark = theme == Theme::DARK;
        // The widgets declared after the window in this pass are destroyed before it, since locals
        // go in reverse order. Keep the colour rows and the subject button below this line, as
        // they are built on the window's frames.
        MainWindow window;
        Ui_MainWindow& ui = *window.ui;
        window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
        auto* row = new QHBoxLayout(ui.frame_2);
        row->setContentsMargins(0, 0, 0, 0);
        auto* box = new SearchPictureLineEdit(&window);  // switches the kit to dark
        // Must follow the search box: its constructor sets the dark theme, and without this call
        // the light pass would run dark.
        setTheme(theme);
        box->setPlaceholderText(QStringLiteral("请输入一段描述该图片的文字，如：戴着眼镜的猫"));
        box->setMinimumWidth(350);
        row->addWidget(box);
        // The host frames own the two bars, so no pointer is kept here; findChild() fetches them
        // below.
        new DateSelectFrame(ui.datetime_show_frame, true);
        new DateSelectFrame(ui.datetime_picture, false);
        ColorButtonFrame show_row(ui.frame_color_show);
        ColorButtonFrame tree_row(ui.frame_color_tree);
        show_row.set_color(palette);
        tree_row.set_color(palette);
        MainBodySelectButtonMain subject(&window, ui.TransparentDropDownPushButton_mainBody, ui.switch_button);

        window.resize(1280, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto* bar = ui.datetime_show_frame->findChild<DateSelectFrame*>();
        auto* library_bar = ui.datetime_picture->findChild<DateSelectFrame*>();
        // findChild() returns null when there is no match, and the bars' members are used from
        // here on, so the test stops here if either is missing.
        ASSERT_TRUE(bar && library_bar);
        ui.stackedWidget->setCurrentWidget(ui.show);
        // Lets the event loop lay out and paint the page just switched to before it is captured.
        QTest::qWait(30);
        if (dark) {
            const QImage page = screen::save_shot(window, QStringLiteral("search_widgets_search_page_dark"));
            // The background is judged in the result area alone, so the colours of the controls
            // around it do not affect the answer.
            EXPECT_TRUE(screen::has_background(page, true, screen::area_in(*ui.search_result_show_frame, window)));
            EXPECT_TRUE(screen::texts_fit(*ui.datetime_show_frame));
            EXPECT_TRUE(screen::texts_fit(*ui.frame_2));
            EXPECT_TRUE(screen::shown_apart(window, {bar->back_btn, bar->category_button_sub, bar->search_param_button,
                                                     bar->search_color_button, bar->add_date_button, bar->export_all_btn}));
            EXPECT_TRUE(screen::shown_apart(window, {ui.TransparentDropDownPushButton_mainBody, ui.switch_button}));
            EXPECT_TRUE(screen::shown_apart(window, {box, ui.datetime_show_frame}));
        }
        ui.stackedWidget->setCurrentWidget(ui.picture_tree);
        ui.stackedWidget_3->setCurrentWidget(ui.page_tree_show);
        QTest::qWait(30);
        if (dark) {
            const QImage page = screen::save_shot(window, QStringLiteral("search_widgets_library_page_dark"));
            EXPECT_TRUE(screen::has_background(page, true, screen::area_in(*ui.listWidget_frame_picture, window)));
            EXPECT_TRUE(screen::texts_fit(*ui.datetime_picture));
            // The library bar is built with the page flag off and shows no back, top-k or export
            // button, which leaves three controls to compare.
            EXPECT_TRUE(screen::shown_apart(window, {library_bar->category_button_sub, library_bar->search_color_button,
                                                     library_bar->add_date_button}));
        }
        // Sets the theme of this pass once more before the parts that are checked in both themes
        // are drawn.
        setTheme(theme);
        QTest::qWait(30);

        // The colour row as the details panel shows it (that panel is folded
        // away in the shots above), drawn four times larger so the dots show.
        QFrame panel;
        panel.setStyleSheet(QStringLiteral("background-color: rgb(40, 44, 52);"));
        panel.resize(250, 24);
        ColorButtonFrame panel_row(&panel);
        panel_row.set_color(palette);
        panel.show();
        QTest::qWait(10);
        const QImage dots = panel.grab().toImage();
        // The saved picture is enlarged, for example from 250 by 24 to 1000 by 96. The pixel
        // checks below use the unscaled image, whose coordinates match the panel's.
        screen::save_picture(dots.scaled(dots.size() * 4),
                             QStringLiteral("search_widgets_colour_row_%1").arg(QLatin1String(theme_name)));
        // Eight dots, each in its colour, on the panel's ground.
        const QList<QPushButton*> dot_buttons = panel.findChildren<QPushButton*>();
        // Comes before the loop because a loop over an empty list would pass without checking a
        // single dot.
        ASSERT_EQ(dot_buttons.size(), qsizetype(palette.size()));
        for (QPushButton* dot : dot_buttons) {
            const QRect at = screen::area_in(*dot, panel);
            EXPECT_TRUE(dot->isVisible());
            EXPECT_TRUE(panel.rect().contains(at));
            // A dot's tooltip is its colour name, so it can be compared with the pixel at the
            // dot's centre: [231, 76, 60] must be drawn as #e74c3c.
            EXPECT_EQ(dots.pixelColor(at.center()).name(), dot->toolTip()) << "the dot at " << at.center().x();
        }

        // The menus of the top-k and date buttons as they drop down, and the calendar.
        ui.stackedWidget->setCurrentWidget(ui.show);
        // The search page is brought back first because both buttons belong to its bar. The casts
        // give the two tuples one common type, which the braced list needs in order to be looped
        // over.
        for (const auto& [button, menu, shot] :
             {std::tuple{static_cast<QAbstractButton*>(bar->search_param_button),
                         static_cast<QMenu*>(bar->search_param_button->menu1), "top_k"},
              std::tuple{static_cast<QAbstractButton*>(bar->add_date_button),
                         static_cast<QMenu*>(bar->add_date_button->rmenu), "date_menu"}}) {
            button->click();
            // The menu is captured through an initialiser because a lambda cannot portably capture
            // a structured binding by name before C++20.
            ASSERT_TRUE(QTest::qWaitFor([menu = menu] { return menu->isVisible(); }, 2000));
            QTest::qWait(300);  // the drop-down animation
            const QImage picture =
                screen::save_shot(*menu, QStringLiteral("search_widgets_%1_%2").arg(QLatin1String(shot), QLatin1String(theme_name)));
            EXPECT_TRUE(screen::has_background(picture, dark)) << shot;
            EXPECT_TRUE(screen::texts_fit(*menu)) << shot;
            EXPECT_TRUE(screen::has_detail(picture)) << shot;
            // Closed before the next button is clicked, so that one popup at a time is open.
            menu->close();
        }
        // The search-scope list as it drops down, with its ticks.
        bar->category_button_sub->click();
        // listWidget() may be null until the drop-down has been built, so the test waits for it
        // before asking for its window. Visibility is a second wait, because the list can exist
        // before its popup is on screen.
        ASSERT_TRUE(QTest::qWaitFor([bar] { return bar->category_button_sub->listWidget() != nullptr; }, 2000));
        // The list sits inside the popup, so the shot and the text check take the whole top-level
        // window around it.
        QWidget* scope_menu = bar->category_button_sub->listWidget()->window();
        ASSERT_TRUE(QTest::qWaitFor([scope_menu] { return scope_menu->isVisible(); }, 2000));
        QTest::qWait(300);
        const QImage scope =
            screen::save_shot(*scope_menu, QStringLiteral("search_widgets_scope_list_%1").arg(QLatin1String(theme_name)));
        EXPECT_EQ(bar->category_button_sub->listWidget()->count(), 3) << "one row per library folder";
        EXPECT_TRUE(screen::has_detail(scope)) << "the folders and their ticks";
        EXPECT_TRUE(screen::texts_fit(*scope_menu));
        scope_menu->close();

        // This date button stands alone, outside the bar, and its calendar is opened by calling
        // the handler directly, with no menu in between.
        AddDateButton date;
        date.btn5_clicked();
        QTest::qWait(10);
        const QImage calendar =
            screen::save_shot(*date.date_widget, QStringLiteral("search_widgets_calendar_%1").arg(QLatin1String(theme_name)));
        // Detail is looked for only within the calendar's own area; the two date fields would
        // otherwise satisfy the check even if the days were blank.
        EXPECT_TRUE(screen::has_detail(calendar, screen::area_in(*date.date_picker, *date.date_widget))) << "the days";
        EXPECT_TRUE(screen::texts_fit(*date.date_widget));
        EXPECT_TRUE(screen::shown_apart(*date.date_widget, {date.start_date_edit, date.end_date_edit, date.date_picker}));
    }
}
