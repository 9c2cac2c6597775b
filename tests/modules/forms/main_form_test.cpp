// The main window's form: every object that other parts of the program
// address by name, with its class, parent and fixed text, and the settings
// that the chrome and the controller rely on.

#include "form_test_support.h"

#include "fluent/switch_buttonn.h"
#include "modules/forms/main_form.h"
#include "app/main_window.h"

#include <QLayout>
#include <QMetaMethod>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// QScrollArea moves its content widget under an internal viewport of this name, so the rows for
// scroll contents name it as their parent instead of the scroll area.
const char* const kViewport = "qt_scrollarea_viewport";

// Each row is checked on its own by checkFormObject, so the order of rows only serves the reader.
// A parent such as frame_13 needs no row of its own. In the last column nullptr leaves the text
// unchecked, while "" requires that the form sets none. Class names are exact: SwitchButton and
// SwitchButtonn are different classes, and a base class does not match. The page of the tab widget
// hangs under qt_tabwidget_stackedwidget, the stack that QTabWidget creates inside itself.
const FormObject kMainObjects[] = {
    {"styleSheet", "QWidget", "MainWindow", nullptr},
    {"bgApp", "QFrame", "styleSheet", nullptr},
    // left side box
    {"extraLeftBox", "QFrame", "bgApp", nullptr},
    {"extraTopBg", "QFrame", "extraLeftBox", nullptr},
    {"extraIcon", "QFrame", "extraTopBg", nullptr},
    {"extraLabel", "QLabel", "extraTopBg", ""},
    {"extraCloseColumnBtn", "QPushButton", "extraTopBg", ""},
    {"extraContent", "QFrame", "extraLeftBox", nullptr},
    {"extraTopMenu", "QFrame", "extraContent", nullptr},
    {"btn_search", "QPushButton", "extraTopMenu", "搜图"},
    {"btn_picture", "QPushButton", "extraTopMenu", "图库"},
    {"textEdit", "QTextEdit", "extraCenter", nullptr},
    // title bar
    {"contentBox", "QFrame", "bgApp", nullptr},
    {"contentTopBg", "QFrame", "contentBox", nullptr},
    {"label_logo", "QLabel", "contentTopBg", ""},
    {"leftBox", "QFrame", "contentTopBg", nullptr},
    {"titleRightInfo", "QLabel", "leftBox", ""},
    {"frame_2", "QFrame", "frame_13", nullptr},
    {"title_tool", "QPushButton", "frame_13", ""},
    {"titleRightInfo_3", "QFrame", "leftBox", nullptr},
    {"label_20", "QLabel", "titleRightInfo_3", ""},
    {"rightButtons", "QFrame", "contentTopBg", nullptr},
    {"settingsTopBtn", "QPushButton", "rightButtons", ""},
    {"minimizeAppBtn", "QPushButton", "rightButtons", ""},
    {"maximizeRestoreAppBtn", "QPushButton", "rightButtons", ""},
    {"closeAppBtn", "QPushButton", "rightButtons", ""},
    // page area and home page
    {"contentBottom", "QFrame", "contentBox", nullptr},
    {"content", "QFrame", "contentBottom", nullptr},
    {"pagesContainer", "QFrame", "content", nullptr},
    {"stackedWidget", "QStackedWidget", "pagesContainer", nullptr},
    {"page_home", "QWidget", "stackedWidget", nullptr},
    {"label_7", "QLabel", "frame_37", ""},
    {"label_2", "QLabel", "frame_33", ""},
    {"pushButton_start", "QToolButton", "frame_36", ""},
    {"page_2", "QWidget", "stackedWidget", nullptr},
    // search page
    {"search", "QWidget", "stackedWidget", nullptr},
    {"frame_14", "QFrame", "search", nullptr},
    {"tabWidget_15", "QTabWidget", "frame_14", nullptr},
    {"tabWidget_15Page1", "QWidget", "qt_tabwidget_stackedwidget", nullptr},
    {"main_body_button_main", "QToolButton", "frame_11", "请选择搜索主体"},
    {"switch_widget_main", "SwitchButton", "frame_11", nullptr},
    {"category_range", "QToolButton", "tabWidget_15Page1", "请选择搜索范围"},
    {"search_file", "QPushButton", "tabWidget_15Page1", "选择图片搜索"},
    {"label_3", "QLabel", "frame_16", "可批量拖拽图片到此处 或 复制图片或截图后 CTRL+V 试试"},
    // results page
    {"show", "QWidget", "stackedWidget", nullptr},
    {"frame_6", "QFrame", "show", nullptr},
    {"TransparentDropDownPushButton_mainBody", "TransparentDropDownPushButton", "frame_28", "图片局部搜索"},
    {"switch_button", "SwitchButtonn", "frame_28", nullptr},
    {"frame_image_search", "QFrame", "frame_6", nullptr},
    {"frame_image_search_mainBody", "QFrame", "frame_image_search_mainBody_big", nullptr},
    {"image_search_srt_frame", "QFrame", "frame_6", nullptr},
    {"add_images", "QPushButton", "frame_6", "添加图片"},
    {"line", "QFrame", "show", nullptr},
    {"frame_page_show_frame", "QFrame", "frame_8", nullptr},
    {"search_result_show_frame", "QFrame", "frame_8", nullptr},
    {"datetime_show_frame", "QFrame", "frame_8", nullptr},
    {"frame_4", "QFrame", "frame_8", nullptr},
    {"scrollArea", "QScrollArea", "frame_4", nullptr},
    {"scrollAreaWidgetContents", "QWidget", kViewport, nullptr},
    {"image_show_label_2", "QLabel", "scrollAreaWidgetContents", ""},
    {"frame_color_show", "QFrame", "scrollAreaWidgetContents", nullptr},
    {"image_name_label_2", "QLabel", "scrollAreaWidgetContents", ""},
    {"image_info_label_2", "QLabel", "scrollAreaWidgetContents", ""},
    {"gallery_image_label_2", "QFrame", "scrollAreaWidgetContents", nullptr},
    // library page
    {"picture_tree", "QWidget", "stackedWidget", nullptr},
    {"pushButton_summary", "TransparentPushButton", "frame_30", "概况"},
    {"ProgressBar_summary", "ProgressBar", "frame_30", nullptr},
    {"TreeWidget_frame_picture", "QFrame", "frame_17", nullptr},
    {"scan_picture", "QPushButton", "frame_23", "更新全部文件夹"},
    {"add_picture_main_body", "QPushButton", "frame_3", "添加文件夹"},
    {"stackedWidget_3", "QStackedWidget", "frame_31", nullptr},
    {"page_tree_show", "QWidget", "stackedWidget_3", nullptr},
    {"listWidget_frame_picture", "QFrame", "frame_10", nullptr},
    {"total_page_picture", "QFrame", "frame_10", nullptr},
    {"datetime_picture", "QFrame", "frame_10", nullptr},
    {"image_info_frame", "QFrame", "frame_10", nullptr},
    {"scrollArea_3", "QScrollArea", "image_info_frame", nullptr},
    {"scrollAreaWidgetContents_3", "QWidget", kViewport, nullptr},
    {"image_show_label", "QLabel", "scrollAreaWidgetContents_3", ""},
    {"frame_color_tree", "QFrame", "scrollAreaWidgetContents_3", nullptr},
    {"image_name_label", "QLabel", "scrollAreaWidgetContents_3", ""},
    {"image_info_label", "QLabel", "scrollAreaWidgetContents_3", ""},
    {"gallery_image_label", "QFrame", "scrollAreaWidgetContents_3", nullptr},
    // library summary page
    {"page_summary", "QWidget", "stackedWidget_3", nullptr},
    {"RadialGauge", "RadialGauge", "frame_34", nullptr},
    {"SubtitleLabel_total", "SubtitleLabel", "frame_35", ""},
    {"SubtitleLabel_indexed", "SubtitleLabel", "frame_35", ""},
    {"tableView", "GridTableWidget", "frame_32", nullptr},
    {"frame_progress", "QFrame", "frame_32", nullptr},
    // tools page
    {"Tool", "QWidget", "stackedWidget", nullptr},
    {"frame_5", "QFrame", "frame_12", nullptr},
    {"tool_back", "TransparentPushButton", "frame_5", "返回"},
    {"camera_frame", "QFrame", "frame_12", nullptr},
    {"label", "QLabel", "camera_frame", "摄像头搜图"},
    {"label_4", "QLabel", "camera_frame", "通过摄像头拍摄的画面，快\n速搜索本地图片库中的相似图"},
    {"face_frame", "QFrame", "frame_12", nullptr},
    {"label_5", "QLabel", "face_frame", "人脸检测"},
    {"label_6", "QLabel", "face_frame", "检测到人脸的图片导出到文件夹"},
    {"koutu_frame", "QFrame", "frame_12", nullptr},
    {"label_8", "QLabel", "koutu_frame", "抠图"},
    {"label_9", "QLabel", "koutu_frame", "AI背景消除"},
    {"image_big_frame", "QFrame", "frame_12", nullptr},
    {"label_10", "QLabel", "image_big_frame", "高清图像放大"},
    {"label_11", "QLabel", "image_big_frame", "利用AI无损放大图像"},
    // right side box
    {"extraRightBox", "QFrame", "content", nullptr},
    {"themeSettingsTopDetail", "QFrame", "extraRightBox", nullptr},
    {"contentSettings", "QFrame", "extraRightBox", nullptr},
    {"topMenus", "QFrame", "contentSettings", nullptr},
    {"btn_tutorial", "QPushButton", "topMenus", "软件教程"},
    {"btn_about", "QPushButton", "topMenus", "关于"},
    {"contact_us", "QPushButton", "topMenus", "联系我们"},
    {"feedback", "QPushButton", "topMenus", "反馈"},
    {"check_update_btn", "QPushButton", "topMenus", "检查更新"},
    {"btn_setting", "QPushButton", "topMenus", "设置"},
    // bottom bar
    {"bottomBar", "QFrame", "contentBottom", nullptr},
    {"creditsLabel", "QLabel", "frame", ""},
    {"progress_frame_1", "QFrame", "frame", nullptr},
    {"version", "QLabel", "frame", ""},
    {"frame_size_grip", "QFrame", "frame", nullptr},
};

// Turns a layout into a list that can be compared in one step, in layout order. Nested layouts
// appear under their own object name and are not descended into.
QStringList itemNames(QLayout* layout)
{
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        // itemAt only lends the item; the layout keeps owning it. A spacer is recognised by having
        // neither a widget nor a layout.
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->layout())
            names << item->layout()->objectName();
        else
            names << QStringLiteral("<spacer>");
    }
    return names;
}

}  // namespace

// Names are searched through the whole window, so adding a second object with a name from the
// table fails here even if it sits on another page.
TEST(MainFormTest, EveryAddressedObjectHasItsClassParentAndText)
{
    MainWindow window;
    for (const FormObject& row : kMainObjects) {
        // EXPECT lets the loop go on, so one run lists all the rows that fail.
        const QString failure = checkFormObject(&window, row);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
    // The form's members are the very objects found by name.
    Ui_MainWindow& ui = *window.ui;
    // findChild returns the first match only. For these two widgets the table has already proved
    // that the name is unique.
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("stackedWidget")), ui.stackedWidget);
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("RadialGauge")), ui.RadialGauge);
    // Layouts are QObjects too, so they can be found by name in the same way as widgets.
    EXPECT_EQ(window.findChild<QLayout*>(QStringLiteral("appMargins")), ui.appMargins);
    // ui.styleSheet is a widget, the root of the window's content. The style text is what its
    // styleSheet() method returns.
    EXPECT_EQ(window.centralWidget(), ui.styleSheet);
}

// Covers the state straight after construction. The window is not shown, so the sizes are those
// set by the form and not by a window manager.
TEST(MainFormTest, WindowTitleSizesPagesAndStartIndexes)
{
    MainWindow unnamed;
    EXPECT_EQ(unnamed.objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(unnamed.windowTitle(), QStringLiteral("MainWindow"));
    EXPECT_EQ(unnamed.size(), QSize(1290, 783));
    EXPECT_EQ(unnamed.minimumSize(), QSize(1000, 560));
    EXPECT_EQ(unnamed.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(unnamed.ui->styleSheet->font().family(), QStringLiteral("Segoe UI"));
    EXPECT_EQ(unnamed.ui->styleSheet->font().pointSize(), 10);
    // The form leaves this text empty, so a window has no sheet until someone sets one on this
    // widget.
    EXPECT_TRUE(unnamed.ui->styleSheet->styleSheet().isEmpty());

    Ui_MainWindow& ui = *unnamed.ui;
    const QStringList pages = {QStringLiteral("page_home"), QStringLiteral("page_2"), QStringLiteral("search"),
                               QStringLiteral("show"), QStringLiteral("picture_tree"), QStringLiteral("Tool")};
    // The count must be right before the loop, because widget(i) returns null past the end and
    // would be dereferenced.
    ASSERT_EQ(ui.stackedWidget->count(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ui.stackedWidget->widget(i)->objectName(), pages[i]);
    // Index 5 is the last entry of `pages`, Tool. Reordering the pages changes what this number
    // selects.
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 5);
    EXPECT_EQ(ui.stackedWidget_3->count(), 2);
    EXPECT_EQ(ui.stackedWidget_3->widget(0), ui.page_tree_show);
    // Index 1 is the page after page_tree_show, so the library page opens on the summary.
    EXPECT_EQ(ui.stackedWidget_3->currentIndex(), 1);
    EXPECT_EQ(ui.tabWidget_15->count(), 1);
    EXPECT_EQ(ui.tabWidget_15->currentIndex(), 0);
    // The title is looked up through the page widget, so the check does not depend on the tab's
    // position.
    EXPECT_EQ(ui.tabWidget_15->tabText(ui.tabWidget_15->indexOf(ui.tabWidget_15Page1)), QStringLiteral("整图搜索"));
    // page_2 must stay bare, without a layout or a child. Even a hidden helper object placed in it
    // would fail the second check.
    EXPECT_EQ(ui.page_2->layout(), nullptr);
    EXPECT_TRUE(ui.page_2->children().isEmpty());
    EXPECT_EQ(ui.frame_2->layout(), nullptr);

    MainWindow named;
    // The constructor has already named the window, so a different name is given before setupUi
    // runs a second time. If setupUi set the name without looking, it would read MainWindow again.
    named.setObjectName(QStringLiteral("kept"));
    Ui_MainWindow again;
    again.setupUi(&named);
    EXPECT_EQ(named.objectName(), QStringLiteral("kept"));
}

// Covers properties that the object table has no column for: tooltips, icons, cursors, style texts
// and text formats.
TEST(MainFormTest, TooltipsIconsAndStyleSheetsThatOthersRelyOn)
{
    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    // The tips are stored as UTF-8 bytes because one of them is not ASCII, so they are converted
    // before comparing.
    const std::pair<QWidget*, const char*> tips[] = {
        {ui.extraCloseColumnBtn, "Close left box"}, {ui.settingsTopBtn, "Settings"},
        {ui.minimizeAppBtn, "Minimize"},           {ui.maximizeRestoreAppBtn, "Maximize"},
        {ui.closeAppBtn, "Close"},                 {ui.pushButton_start, "开始"},
    };
    for (const auto& [widget, tip] : tips)
        EXPECT_EQ(widget->toolTip(), QString::fromUtf8(tip)) << widget->objectName().toStdString();
    // Only this part of the tooltip is fixed; the wording around it can change without failing the
    // test.
    EXPECT_TRUE(ui.scan_picture->toolTip().contains(QStringLiteral("右键文件夹单独更新")));

    // One icon value serves both close buttons; the chrome swaps the maximise icon.
    EXPECT_EQ(ui.closeAppBtn->icon().cacheKey(), ui.extraCloseColumnBtn->icon().cacheKey());
    // These are the four title bar buttons. extraCloseColumnBtn shares the close icon but is not
    // held to this icon size and cursor.
    for (QPushButton* button : {ui.settingsTopBtn, ui.minimizeAppBtn, ui.maximizeRestoreAppBtn, ui.closeAppBtn}) {
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
        EXPECT_EQ(button->iconSize(), QSize(20, 20));
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    }
    // Style texts are compared character by character, so a changed space or line break fails even
    // when the look stays the same.
    EXPECT_EQ(ui.closeAppBtn->styleSheet(), QStringLiteral("QPushButton:hover {background-color: rgb(255, 0, 0);}"));
    EXPECT_TRUE(ui.settingsTopBtn->styleSheet().isEmpty());
    EXPECT_EQ(ui.btn_setting->styleSheet(),
              QStringLiteral("background-image: url(:/icons/images/icons/cil-settings.png);"));
    EXPECT_EQ(ui.frame_image_search_mainBody_big->styleSheet(),
              QStringLiteral("border: 1px dashed rgb(255, 255, 255);\nborder-radius: 10px;"));
    // A resource path that does not resolve gives a null pixmap or icon without any error, so
    // these checks also notice missing resources.
    EXPECT_FALSE(ui.label_logo->pixmap().isNull());
    EXPECT_FALSE(ui.label_20->pixmap().isNull());
    EXPECT_FALSE(ui.pushButton_start->icon().isNull());
    EXPECT_EQ(ui.pushButton_start->iconSize(), QSize(250, 100));
    EXPECT_TRUE(ui.textEdit->isReadOnly());
    // The QWidget default is -1, so this value can only come from the form.
    EXPECT_EQ(ui.image_search_srt_frame->toolTipDuration(), -3);

    // Paths, file names and scan notices come from outside: shown as written.
    for (QLabel* label : {ui.creditsLabel, ui.version, ui.image_name_label, ui.image_name_label_2})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    // With AutoText, a string that looks like markup is rendered as rich text. The labels above
    // are set to plain text, so a file name such as <b>x</b> appears there literally.
    EXPECT_EQ(ui.titleRightInfo->textFormat(), Qt::AutoText);

    // The switch keeps no state until its owner gives it one.
    auto* sw = static_cast<SwitchButtonn*>(ui.switch_button);
    // The state is an optional, so "not set" is different from "off". The cast above relies on the
    // exact class that the object table checks for switch_button.
    EXPECT_FALSE(sw->state().has_value());
    // Equal minimum and maximum widths pin the width to 50, while the height may go from 0 to 30.
    // The measured sizes in the last test follow from this.
    EXPECT_EQ(sw->minimumSize(), QSize(50, 0));
    EXPECT_EQ(sw->maximumSize(), QSize(50, 30));

    // Nothing of the window is connected by name.
    const QMetaObject* meta = window.metaObject();
    // Starting at methodOffset skips the methods inherited from Qt's classes. Qt's connection by
    // name looks for slots called on_<object>_<signal>, so a method with that prefix could be
    // connected without a visible connect call.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        EXPECT_FALSE(meta->method(i).name().startsWith("on_")) << meta->method(i).name().toStdString();
}

// The order in these lists is the order on screen, left to right or top to bottom, and an inserted
// item fails the test just as a moved one does.
TEST(MainFormTest, LayoutOrderAndSideBoxesStartClosed)
{
    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    EXPECT_EQ(itemNames(ui.appMargins), QStringList({QStringLiteral("bgApp")}));
    EXPECT_EQ(itemNames(ui.appLayout), QStringList({QStringLiteral("extraLeftBox"), QStringLiteral("contentBox")}));
    EXPECT_EQ(itemNames(ui.verticalLayout_2), QStringList({QStringLiteral("contentTopBg"), QStringLiteral("contentBottom")}));
    EXPECT_EQ(itemNames(ui.horizontalLayout),
              QStringList({QStringLiteral("label_logo"), QStringLiteral("leftBox"), QStringLiteral("rightButtons")}));
    // Item 2 is rightButtons, the last name in the list above. Alignment belongs to the layout
    // item, not to the widget, so it has to be read here.
    EXPECT_EQ(ui.horizontalLayout->itemAt(2)->alignment(), Qt::AlignRight);
    // The only item is a nested layout, so itemNames gives the layout's name and not those of the
    // widgets inside it.
    EXPECT_EQ(itemNames(ui.horizontalLayout_16), QStringList({QStringLiteral("horizontalLayout_search")}));
    EXPECT_EQ(itemNames(ui.horizontalLayout_4), QStringList({QStringLiteral("pagesContainer"), QStringLiteral("extraRightBox")}));
    EXPECT_EQ(itemNames(ui.verticalLayout_6), QStringList({QStringLiteral("content"), QStringLiteral("bottomBar")}));
    // The spacer counts as an item, so progress_frame_1 sits at index 2, not 1.
    EXPECT_EQ(itemNames(ui.horizontalLayout_6),
              QStringList({QStringLiteral("creditsLabel"), QStringLiteral("<spacer>"), QStringLiteral("progress_frame_1"),
                           QStringLiteral("version"), QStringLiteral("frame_size_grip")}));
    EXPECT_EQ(itemNames(ui.verticalLayout_14),
              QStringList({QStringLiteral("btn_tutorial"), QStringLiteral("btn_about"), QStringLiteral("contact_us"),
                           QStringLiteral("feedback"), QStringLiteral("check_update_btn"), QStringLiteral("btn_setting")}));
    EXPECT_EQ(ui.verticalLayout_13->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(itemNames(ui.verticalLayout_17),
              QStringList({QStringLiteral("frame_34"), QStringLiteral("tableView"), QStringLiteral("frame_progress")}));
    // Counts layout items, not grid cells, so an item that spans several cells counts once.
    EXPECT_EQ(ui.gridLayout_6->count(), 13);
    const QMargins home = ui.verticalLayout_19->contentsMargins();
    // Only the top margin is fixed; the other three are free to change.
    EXPECT_EQ(home.top(), 0);
    // With minimum and maximum both 0 the layout cannot give these boxes any width. Opening one
    // means raising these limits first.
    for (QFrame* box : {ui.extraLeftBox, ui.extraRightBox}) {
        EXPECT_EQ(box->minimumWidth(), 0);
        EXPECT_EQ(box->maximumWidth(), 0);
    }
    EXPECT_EQ(ui.label_logo->minimumWidth(), 180);
    EXPECT_EQ(ui.label_logo->maximumWidth(), 40);
    EXPECT_EQ(ui.creditsLabel->minimumWidth(), 750);
    EXPECT_EQ(ui.creditsLabel->maximumSize(), QSize(220, 16));
}

// Sizes that hold at any window size, measured on a laid-out window.
TEST(MainFormTest, FixedMeasuresHoldAtEveryWindowSize)
{
    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    // Widgets get their real geometry only once the window is shown and laid out. The form's
    // numbers alone would not reveal a layout that overrides them.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The first size is the window's own starting size, the second a larger one. The same expected
    // values serve both, which is the point of the test.
    for (const QSize size : {QSize(1290, 783), QSize(1920, 1080)}) {
        window.resize(size);
        // Brings each measured page to the front once after the resize, because a page that has
        // never been current may still have an old or default geometry.
        for (QWidget* page : {ui.show, ui.picture_tree, ui.search, ui.Tool}) {
            ui.stackedWidget->setCurrentWidget(page);
            // Resizing and switching pages only queue layout work. It has to be processed before a
            // size is read.
            QApplication::processEvents();
            ui.styleSheet->layout()->activate();
        }
        // The loop above ends on Tool, so the results page must be made current again before its
        // widgets are measured.
        ui.stackedWidget->setCurrentWidget(ui.show);
        QApplication::processEvents();
        // The title bar, bottom bar and side boxes lie outside the page stack, so it is enough to
        // measure them with one page current.
        EXPECT_EQ(ui.contentTopBg->height(), 57);
        EXPECT_EQ(ui.bottomBar->height(), 22);
        EXPECT_EQ(ui.extraLeftBox->width(), 0);
        EXPECT_EQ(ui.extraRightBox->width(), 0);
        EXPECT_EQ(ui.frame_6->width(), 250);
        // This panel takes no width until it is opened, so the results beside it have the room to
        // themselves.
        EXPECT_EQ(ui.frame_4->width(), 0);
        EXPECT_EQ(ui.switch_button->width(), 50);
        // The height has only an upper limit, as the layout may give the switch less than its
        // maximum of 30.
        EXPECT_LE(ui.switch_button->height(), 30);
        EXPECT_EQ(ui.creditsLabel->width(), 750);
        EXPECT_EQ(ui.version->width(), 200);
        EXPECT_EQ(ui.frame_size_grip->width(), 20);
        ui.stackedWidget->setCurrentWidget(ui.search);
        QApplication::processEvents();
        // The search area keeps its size in both windows, so a larger window only adds empty space
        // around it.
        EXPECT_EQ(ui.frame_14->size(), QSize(800, 250));
        EXPECT_EQ(ui.search_file->size(), QSize(250, 30));
        ui.stackedWidget->setCurrentWidget(ui.picture_tree);
        QApplication::processEvents();
        EXPECT_EQ(ui.frame_17->width(), 250);
        EXPECT_EQ(ui.add_picture_main_body->height(), 30);
        // The gauge is on the summary page of the inner stack. It can be measured without
        // switching that stack because index 1 is current from the start.
        EXPECT_EQ(ui.RadialGauge->size(), QSize(150, 150));
        ui.stackedWidget->setCurrentWidget(ui.Tool);
        QApplication::processEvents();
        // The tool cards are checked against upper limits only, since they may be narrower or
        // lower when the window leaves less room.
        EXPECT_LE(ui.camera_frame->width(), 282);
        EXPECT_LE(ui.camera_frame->height(), 159);
        EXPECT_LE(ui.frame_5->width(), 280);
    }
}
