// The picture-search popup: its form, its popup nature and the upload request.

#include "modules/window_utils/search_tools/window_picture_search.h"

#include "fluent/buttons.h"
#include "fluent/switch_buttonn.h"
#include "fluent/theme.h"
#include "shots.h"
#include "temp_workdir.h"

#include <QGridLayout>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

namespace {

// Tests the picture-search popup from its fixed form to the choices it stores and reports. Upload
// clicks end in the signal add_images_to_search and leave the popup open. The subject drop-down
// and its switch work through two settings, main_body_select_value and switch_state_no: a new
// popup takes its state from them, and a pick or a switch click writes them and sends
// main_body_select_result with both values. The later tests follow that path from the button in
// the category list to the store, the signal and the drop-down's label.
class PictureSearchTest : public WorkDirTest {};

TEST_F(PictureSearchTest, FormHelpTextAndPopupNature)
{
    WindowPictureSearch w;
    EXPECT_EQ(w.objectName(), QStringLiteral("Dialog"));
    EXPECT_EQ(w.windowType(), Qt::Popup);
    EXPECT_EQ(w.size(), QSize(383, 260));
    EXPECT_EQ(w.minimumSize(), QSize(383, 260));
    EXPECT_EQ(w.maximumSize(), QSize(383, 260));
    EXPECT_EQ(w.styleSheet(), QStringLiteral("background-color: rgb(33, 37, 43);color: rgb(255, 255, 255);"));

    // Expected place of each widget in gridLayout. The drop-down and the switch share row 0, in
    // columns 2 and 3; the frame and the upload button below span both columns.
    struct Cell {
        QWidget* widget;
        int row, column, row_span, column_span;
    } const cells[] = {
        {w.DropDownPushButtonMain, 0, 2, 1, 1},
        {w.SwitchButton, 0, 3, 1, 1},
        {w.frame_2, 1, 2, 1, 2},
        {w.search_file, 2, 2, 1, 2},
    };
    for (const Cell& c : cells) {
        int r, col, rs, cs;
        w.gridLayout->getItemPosition(w.gridLayout->indexOf(c.widget), &r, &col, &rs, &cs);
        // Compares the four numbers as one list, so a failure prints the whole position: frame_2
        // must give {1, 2, 1, 2}.
        EXPECT_EQ(QList<int>({r, col, rs, cs}), QList<int>({c.row, c.column, c.row_span, c.column_span}))
            << c.widget->objectName().toStdString();
    }
    EXPECT_EQ(w.SwitchButton->maximumWidth(), 50);
    EXPECT_EQ(w.search_file->minimumSize(), QSize(250, 30));
    EXPECT_EQ(w.search_file->maximumHeight(), 30);
    EXPECT_EQ(w.search_file->text(), QStringLiteral("上传图片"));
    EXPECT_FALSE(w.search_file->icon().isNull());
    EXPECT_EQ(w.textEdit->font().families(), QStringList{QStringLiteral("黑体")});
    EXPECT_FALSE(w.textEdit->isReadOnly());

    // toPlainText() turns paragraph ends into line feeds, so the split gives one entry per
    // paragraph: four with text and three empty ones between them.
    const QStringList lines = w.textEdit->toPlainText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("快捷方式："), QString(),
                                  QStringLiteral("    1.拖拽搜索：把图片拖到软件任何地方，即可搜索"), QString(),
                                  QStringLiteral("    2.复制搜索：把图片复制到软件任何处，即可搜索"), QString(),
                                  QStringLiteral("    3.截图搜索：把图片截图到软件任何处，即可搜索")}));
    // The shortcut names are underlined and their numbers bold.
    QTextCursor cursor(w.textEdit->document());
    // charFormat() describes the character before the cursor, hence the + 1: for a name that
    // starts at index i, position i + 1 gives the format of its first character.
    cursor.setPosition(int(w.textEdit->toPlainText().indexOf(QStringLiteral("拖拽搜索"))) + 1);
    EXPECT_TRUE(cursor.charFormat().fontUnderline());
    cursor.setPosition(int(w.textEdit->toPlainText().indexOf(QStringLiteral("1."))) + 1);
    // Accepts demi-bold (600) and heavier, so the exact weight that the rich text yields does not
    // matter.
    EXPECT_GE(cursor.charFormat().fontWeight(), 600);
}

TEST_F(PictureSearchTest, UploadAsksOncePerClickAndStaysOpen)
{
    QWidget anchor;
    anchor.resize(300, 40);
    anchor.show();
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        WindowPictureSearch w;
        QSignalSpy upload(&w, &WindowPictureSearch::add_images_to_search);
        // Places the popup at the anchor's lower left corner, as under a tool button. The anchor
        // is 40 high, so that corner is (0, 39) in its own coordinates; it has to be shown first
        // for the global position to mean anything.
        w.move(anchor.mapToGlobal(anchor.rect().bottomLeft()));
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(w.search_file, Qt::LeftButton);
        QTest::mouseClick(w.search_file, Qt::LeftButton);
        EXPECT_EQ(upload.count(), 2);
        // A Qt::Popup window closes on a click outside it; clicks on its own button must not have
        // that effect.
        EXPECT_TRUE(w.isVisible());
        // The whole help text is in view.
        EXPECT_FALSE(w.textEdit->verticalScrollBar()->isVisible());
        EXPECT_FALSE(
            save_shot(w, QStringLiteral("search_tools_picture_search_popup_%1").arg(QLatin1String(name))).isEmpty());
    }
    setTheme(Theme::LIGHT);
}

}  // namespace

#include "fluent/round_menu.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"
#include "modules/window_utils/search_tools/window_main_body_select.h"

#include <QButtonGroup>

namespace {

SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }

TEST_F(PictureSearchTest, SwitchAndSubjectFollowTheSettingsAndReportChoices)
{
    {
        // The inner block destroys this popup before the second one is built, so what the second
        // one shows can come only through the settings.
        WindowPictureSearch w;
        ASSERT_TRUE(w.main_body_select_button_main);
        // Nothing has been stored yet, so these are the defaults: switch on, category 其他.
        EXPECT_TRUE(w.SwitchButton->isChecked());
        EXPECT_TRUE(w.DropDownPushButtonMain->isEnabled());
        EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("图片局部搜索：其他"));
        WindowMainBodySelect* choice = w.main_body_select_button_main->dialog1;
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->radioGroup->checkedButton()->text(), QStringLiteral("其他"));

        // A category chosen in the drop-down's menu: stored, reported, popup open.
        QSignalSpy result(&w, &WindowPictureSearch::main_body_select_result);
        w.show();
        // click() works on a button whose menu is not open, so this part needs neither the list
        // nor mouse positions; the last test opens the list for real.
        for (QAbstractButton* b : choice->radioGroup->buttons())
            if (b->text() == QStringLiteral("人脸"))
                b->click();
        ASSERT_EQ(result.count(), 1);
        // The signal carries one list: the switch state first, then the category.
        EXPECT_EQ(result[0][0].toList(), (QVariantList{1, QStringLiteral("人脸")}));
        EXPECT_EQ(settings().get_text("main_body_select_value"), QStringLiteral("人脸"));
        EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("图片局部搜索：人脸"));
        EXPECT_TRUE(w.isVisible());
    }
    // Switched off: the next popup shows it so, and its button cannot open.
    settings().set_value("switch_state_no", 0);
    WindowPictureSearch w;
    EXPECT_FALSE(w.SwitchButton->isChecked());
    EXPECT_FALSE(w.DropDownPushButtonMain->isEnabled());
    EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("已关闭图片局部搜索"));
    // The choice of the earlier popup is the one this popup's menu checks.
    EXPECT_EQ(w.main_body_select_button_main->dialog1->radioGroup->checkedButton()->text(), QStringLiteral("人脸"));

    QSignalSpy result(&w, &WindowPictureSearch::main_body_select_result);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Starting from a stored 0, one click turns the switch on. No category is picked in this
    // popup, so the 人脸 in the report is the one stored by the earlier popup.
    QTest::mouseClick(w.SwitchButton, Qt::LeftButton);
    ASSERT_EQ(result.count(), 1);
    EXPECT_EQ(result[0][0].toList(), (QVariantList{true, QStringLiteral("人脸")}));
    EXPECT_EQ(settings().get_value("switch_state_no"), 1);
    EXPECT_TRUE(w.DropDownPushButtonMain->isEnabled());
    EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("图片局部搜索：人脸"));
}

}  // namespace

namespace {

QAbstractButton* category_button(WindowMainBodySelect& choice, const QString& text)
{
    // Returns nullptr when no button bears the text; callers assert on the result before they
    // click it.
    for (QAbstractButton* b : choice.radioGroup->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The category list under the popup's drop-down: a pick closes it (the
// popup stays), and so does Esc wherever the focus is in the list; the list
// opens again whole.
TEST_F(PictureSearchTest, TheCategoryListClosesOnAPickAndOnEsc)
{
    WindowPictureSearch w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.main_body_select_button_main);
    QMenu* list = w.main_body_select_button_main->menu1;
    WindowMainBodySelect* choice = w.main_body_select_button_main->dialog1;
    ASSERT_TRUE(list && choice);
    // Clicks the drop-down and waits up to five seconds for the menu. It also asks for the panel
    // inside, since a menu that reopens without its content would still count as visible. It
    // returns the outcome instead of failing, so each call belongs in an ASSERT_TRUE.
    const auto open_list = [&] {
        QTest::mouseClick(w.DropDownPushButtonMain, Qt::LeftButton);
        return QTest::qWaitFor([&] { return list->isVisible(); }, 5000) && choice->isVisible();
    };

    ASSERT_TRUE(open_list());
    QAbstractButton* face = category_button(*choice, QStringLiteral("人脸"));
    ASSERT_TRUE(face);
    QTest::mouseClick(face, Qt::LeftButton);
    // Waits instead of checking at once, so the list may also close through the event loop some
    // time after the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000)) << "the list stays open after a pick";
    EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("图片局部搜索：人脸"));
    EXPECT_TRUE(w.isVisible()) << "the popup closed with its list";

    ASSERT_TRUE(open_list());
    QAbstractButton* other = category_button(*choice, QStringLiteral("其他"));
    ASSERT_TRUE(other);
    // Focus goes to a button other than the checked one. The key then reaches a radio button first
    // and not the menu, and if Esc picked the focused button, the label would change from 人脸 to
    // 其他.
    other->setFocus();
    QTest::keyClick(other, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000)) << "Esc left the list open";
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.DropDownPushButtonMain->text(), QStringLiteral("图片局部搜索：人脸")) << "Esc chose something";
    ASSERT_TRUE(open_list()) << "the list opens again without its choices";
    // The panel must agree with the label after Esc: 人脸 is still checked, though 其他 had the focus.
    EXPECT_TRUE(face->isChecked());
    list->hide();
}

}  // namespace
