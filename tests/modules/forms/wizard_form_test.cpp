// The add-folder wizard's form: the objects the wizard addresses, the seven
// pages in their order, and the states the form leaves behind.

#include "form_test_support.h"

#include "fluent/switch_button.h"
#include "modules/forms/add_folder_guide_form.h"
#include "resources/resources_rc.h"

#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A row gives object name, class, parent name and text. A null text is not the same as "":
// label_mainBody_tips has null here although the form gives it an HTML text. The pages stand in
// stacking order. The parent of scrollAreaWidgetContents is the viewport that QScrollArea creates
// itself, not the scroll area.
const FormObject kWizardObjects[] = {
    {"frame_33", "QFrame", "AddFolderGuide", nullptr},
    {"close_button", "QPushButton", "frame_33", ""},
    {"stepBar", "StepProgressBar", "frame_2", nullptr},
    {"stackedWidget", "QStackedWidget", "frame", nullptr},
    {"backButton", "PushButton", "frame_3", "上一步"},
    {"nextButton", "PrimaryPushButton", "frame_3", "下一步"},
    {"page_2", "QWidget", "stackedWidget", nullptr},
    {"label", "QLabel", "frame_4", "使用软件前，请知晓您的图片类型"},
    {"page", "QWidget", "stackedWidget", nullptr},
    {"frame_6", "QFrame", "page", nullptr},
    {"label_4", "QLabel", "frame_6", "请根据您的图片类型，选择是否启动主体识别？"},
    {"label_mainBody", "QLabel", "frame_10", "主体识别"},
    {"SwitchButton_mainBody", "SwitchButton", "frame_10", "关"},
    {"label_mainBody_tips", "QLabel", "frame_6", nullptr},
    {"frame_mainBody", "QFrame", "frame_6", nullptr},
    {"scrollArea", "QScrollArea", "frame_mainBody", nullptr},
    {"scrollAreaWidgetContents", "QWidget", "qt_scrollarea_viewport", nullptr},
    {"page_7", "QWidget", "stackedWidget", nullptr},
    {"label_23", "QLabel", "page_7", "请根据您的需求启动对应的搜索引擎(可多选)"},
    {"frame_50", "QFrame", "frame_49", nullptr},
    {"page_5", "QWidget", "stackedWidget", nullptr},
    {"label_20", "QLabel", "page_5", "请选择您需要识别的图片文件夹，点击开始扫描图片"},
    {"pushButton_add_folder", "PrimaryPushButton", "frame_24", "添加图片文件夹"},
    {"toolButton_tips", "QToolButton", "frame_24", ""},
    {"ListWidget_folder_list", "ListWidget", "frame_35", nullptr},
    {"pushButton_start", "QToolButton", "frame_23", ""},
    {"pushButton_back", "TransparentPushButton", "frame_26", "重新编辑主体"},
    {"page_4", "QWidget", "stackedWidget", nullptr},
    {"label_15", "QLabel", "page_4", "请确认您的最终识别选项"},
    {"SwitchButton_imageSearch_confirm", "SwitchButton", "frame_48", "关"},
    {"label_mainBody_confirm", "QLabel", "frame_mainBody_confirm_title", "主体识别"},
    {"frame_mainBody_confirm", "QFrame", "frame_25", nullptr},
    {"label_7", "QLabel", "frame_34", "用于上传人脸图片，搜索出相似的人脸图片"},
    {"page_3", "QWidget", "stackedWidget", nullptr},
    {"label_tips_3", "QLabel", "page_3",
     "注意：每增加一项，首次扫描图库的时间会增加，但不会影响后面搜图速度和精准度"},
    {"label_face11", "QLabel", "frame_14", "启动人脸识别"},
    {"ComboBox_face", "ComboBox", "frame_15", nullptr},
    {"ComboBox_ocr", "ComboBox", "frame_17", nullptr},
    {"ComboBox_color", "ComboBox", "frame_19", nullptr},
    {"page_6", "QWidget", "stackedWidget", nullptr},
    {"label_6", "QLabel", "page_6", "请根据您的需求启动对应的搜索引擎"},
    {"label_fullText", "QLabel", "frame_46", "已关闭全文搜索引擎"},
    {"SwitchButton_audio", "SwitchButton", "frame_47", "关"},
    {"label_19", "QLabel", "frame_42", ""},
};

// A new dialog for each test, so a switch turned on in one test is not on in the next. The tests
// reach the widgets through ui or by name below dialog, so both have to live equally long.
struct Wizard {
    QDialog dialog;
    Ui_AddFolderGuide ui;
    Wizard()
    {
        // Must come before setupUi: icons and pixmaps are loaded from ":/" paths while the form is
        // built, and a pixmap that was not found then stays null.
        init_resources();
        ui.setupUi(&dialog);
    }
};

}  // namespace

TEST(WizardFormTest, EveryAddressedObjectHasItsClassParentAndText)
{
    Wizard w;
    for (const FormObject& row : kWizardObjects) {
        // The helper returns a description of the mismatch, empty when the row fits, so the loop
        // can go on and report further rows.
        const QString failure = checkFormObject(&w.dialog, row);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
    // Ties the two ways of reaching a widget together: looking up the name must give the same
    // object as the member of ui.
    EXPECT_EQ(w.dialog.findChild<QWidget*>(QStringLiteral("nextButton")), w.ui.nextButton);
}

// The order of the steps matters. All switches are checked while off, then one is turned on and
// stays on until the texts are set again at the end.
TEST(WizardFormTest, DialogPagesAndStartState)
{
    Wizard w;
    Ui_AddFolderGuide& ui = w.ui;
    EXPECT_EQ(w.dialog.objectName(), QStringLiteral("AddFolderGuide"));
    EXPECT_EQ(w.dialog.windowTitle(), QStringLiteral("Form"));
    EXPECT_EQ(w.dialog.size(), QSize(1177, 735));
    EXPECT_EQ(w.dialog.styleSheet(), QStringLiteral("background-color: rgb(33, 37, 43);\ncolor: rgb(255, 255, 255);"));

    // The index does not follow the number in the name: index 0 is page_2 and index 3 is page_5.
    // Code that moves through the wizard by index depends on this order.
    const QStringList pages = {QStringLiteral("page_2"), QStringLiteral("page"),   QStringLiteral("page_7"),
                               QStringLiteral("page_5"), QStringLiteral("page_4"), QStringLiteral("page_3"),
                               QStringLiteral("page_6")};
    // An assertion, because widget(i) returns null past the last page and the loop dereferences
    // it.
    ASSERT_EQ(ui.stackedWidget->count(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ui.stackedWidget->widget(i)->objectName(), pages[i]);
    // The form opens on index 3, which is page_5, the folder page, and not on the first page. A
    // wizard that is to begin at page_2 has to set the index itself.
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 3);
    EXPECT_EQ(ui.stackedWidget->maximumHeight(), 580);

    // The engine host is bare so that the wizard can give it a layout.
    EXPECT_EQ(ui.frame_50->layout(), nullptr);
    // QWidget::setLayout does not replace a layout that is already there, so a leftover one would
    // keep the wizard's own out.
    EXPECT_TRUE(ui.frame_50->children().isEmpty());
    EXPECT_EQ(ui.frame_50->minimumWidth(), 800);
    EXPECT_TRUE(ui.scrollAreaWidgetContents->children().isEmpty());
    // The folder list and the combo box have no entries from the form; their contents have to come
    // from code.
    EXPECT_EQ(ui.ListWidget_folder_list->count(), 0);
    EXPECT_EQ(ui.ComboBox_face->count(), 0);

    // Fifteen switches, all off and showing their off text.
    const auto switches = w.dialog.findChildren<SwitchButton*>();
    // findChildren searches the whole tree, so switches on pages that are not current are counted
    // too.
    EXPECT_EQ(switches.size(), 15);
    for (SwitchButton* sw : switches) {
        EXPECT_FALSE(sw->isChecked()) << sw->objectName().toStdString();
        EXPECT_EQ(sw->onText(), QStringLiteral("开"));
        EXPECT_EQ(sw->offText(), QStringLiteral("关"));
        // The shown text follows the state: off shows offText, and after setChecked(true) below it
        // is onText.
        EXPECT_EQ(sw->text(), QStringLiteral("关"));
    }
    ui.SwitchButton_mainBody->setChecked(true);
    EXPECT_EQ(ui.SwitchButton_mainBody->text(), QStringLiteral("开"));

    EXPECT_TRUE(ui.close_button->isFlat());
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // this one and close the wizard.
    EXPECT_FALSE(ui.close_button->autoDefault());
    EXPECT_EQ(ui.close_button->maximumWidth(), 30);
    EXPECT_FALSE(ui.close_button->icon().isNull());
    EXPECT_FALSE(ui.pushButton_start->icon().isNull());
    // A tool button draws its icon at iconSize, whose default is far smaller. At 370 by 50 the
    // picture fits into frame_23, which FixedMeasuresOfTheShownDialog expects to be 400 by 70.
    EXPECT_EQ(ui.pushButton_start->iconSize(), QSize(370, 50));
    EXPECT_FALSE(ui.pushButton_add_folder->icon().isNull());
    EXPECT_FALSE(ui.toolButton_tips->icon().isNull());
    EXPECT_EQ(ui.toolButton_tips->popupMode(), QToolButton::DelayedPopup);
    EXPECT_TRUE(ui.pushButton_back->styleSheet().contains(QStringLiteral("text-decoration: underline")));
    // Would be null if the resources had not been registered before setupUi.
    EXPECT_FALSE(ui.label_2->pixmap().isNull());
    EXPECT_FALSE(ui.label_17->pixmap().isNull());
    EXPECT_TRUE(ui.label_mainBody_tips->text().startsWith(QStringLiteral("<html>")));

    // A caption keeps a maximum width below its minimum; the minimum wins.
    EXPECT_EQ(ui.label_face11->minimumSize(), QSize(228, 30));
    EXPECT_EQ(ui.label_face11->maximumSize(), QSize(200, 30));
    // Equal bounds fix this width at 230, unlike the caption above, whose bounds cross.
    EXPECT_EQ(ui.label_imageSearch_confirm->minimumWidth(), 230);
    EXPECT_EQ(ui.label_imageSearch_confirm->maximumWidth(), 230);

    // A second pass of the texts changes no state; the switch shows the text of its state.
    ui.retranslateUi(&w.dialog);
    // Setting the texts again must not bring back the starting "关" on a switch that is on.
    EXPECT_TRUE(ui.SwitchButton_mainBody->isChecked());
    EXPECT_EQ(ui.SwitchButton_mainBody->text(), QStringLiteral("开"));
    EXPECT_TRUE(ui.close_button->text().isEmpty());
}

// Measures that exist only after layout. Equality is used where the size is fixed, a bound where
// the layout may choose.
TEST(WizardFormTest, FixedMeasuresOfTheShownDialog)
{
    Wizard w;
    Ui_AddFolderGuide& ui = w.ui;
    w.dialog.show();
    // Until the window is shown its layouts have not been applied, and the widths read would not
    // be the final ones.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.dialog));
    // Handles layout requests still waiting in the queue before anything is measured.
    QApplication::processEvents();
    EXPECT_EQ(ui.backButton->width(), 200);
    EXPECT_EQ(ui.nextButton->width(), 200);
    EXPECT_LE(ui.stackedWidget->height(), 580);
    EXPECT_EQ(ui.frame_23->size(), QSize(400, 70));
    EXPECT_GE(ui.pushButton_add_folder->width(), 200);
    EXPECT_LE(ui.close_button->width(), 30);
}
