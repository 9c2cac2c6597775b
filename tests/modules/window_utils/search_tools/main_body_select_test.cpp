// The subject-category choice: its form, the button it checks for a stored
// category, what a click stores and announces, and its re-check when shown.

#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/search_tools/window_main_body_select.h"

#include "fluent/round_menu.h"
#include "fluent/theme.h"
#include "shots.h"
#include "temp_workdir.h"

#include <QButtonGroup>
#include <QFile>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyleOptionButton>
#include <QTest>

namespace {

// Tests the subject-category panel against the settings store, inside the work directory that the
// base fixture provides. The panel and the tests meet in one setting, main_body_select_value: the
// panel reads it to pick the button to check, and a click writes it before the signal
// main_body_label goes out. The helpers read both sides, stored() the setting and checked() the
// button, so a test can catch the two disagreeing. Later tests host the panel in a RoundMenu,
// where showing the menu brings the panel up to date.
class MainBodySelectTest : public WorkDirTest {
protected:
    // Asks the factory on each call and keeps no reference, because reset_process_state() runs
    // between the cases of one test and a reference taken earlier need not outlast it.
    SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }
    QString stored() { return settings().get_text("main_body_select_value"); }
    QString checked(WindowMainBodySelect& w)
    {
        // checkedButton() is null while nothing is checked; the empty string then fails a
        // comparison with a category instead of crashing the test.
        QAbstractButton* b = w.radioGroup->checkedButton();
        return b ? b->text() : QString();
    }
    QAbstractButton* button(WindowMainBodySelect& w, const QString& text)
    {
        // Matches the visible text, not the object name. Callers pass the result straight to
        // mouseClick, so the text must be one that a button bears.
        for (QAbstractButton* b : w.radioGroup->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    }
};

TEST_F(MainBodySelectTest, FormHoldsEighteenCategoriesInItsGrid)
{
    WindowMainBodySelect w;
    EXPECT_EQ(w.objectName(), QStringLiteral("main_body_Dialog"));
    EXPECT_EQ(w.size(), QSize(298, 241));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Dialog"));
    // Sizes count UTF-16 units, so one changed space or line break in a style sheet fails here;
    // change the number together with the sheet.
    EXPECT_EQ(w.styleSheet().size(), 68);
    EXPECT_EQ(w.groupBox->styleSheet().size(), 930);
    EXPECT_TRUE(w.groupBox->styleSheet().contains(QStringLiteral("\tborder: none;\n")));
    EXPECT_TRUE(w.groupBox->title().isEmpty());

    // Listed in the order of the button group, not of the grid: the second entry,
    // radioButton_upper, sits in row 2. Rows 0 to 3, 5 and 6 take three buttons each, 18 in all,
    // and none sits in row 4.
    struct Cell {
        const char* name;
        int row, column;
        const char* text;
    } const cells[] = {
        {"radioButton_3", 0, 0, "珠宝"},         {"radioButton_upper", 2, 0, "上衣"},
        {"radioButton_cloth", 0, 1, "服装"},     {"radioButton_access", 0, 2, "鞋子"},
        {"radioButton_bag", 1, 0, "箱包"},       {"radioButton_furniture", 1, 1, "家具"},
        {"radioButton_toy", 1, 2, "玩具"},       {"radioButton_lower", 2, 1, "裤子"},
        {"radioButton_skirt", 2, 2, "裙装"},     {"radioButton_underwear", 3, 0, "内衣"},
        {"radioButton_beauty", 3, 1, "化妆品"},  {"radioButton_bottle", 3, 2, "瓶饮"},
        {"radioButton_digital", 5, 0, "数码"},   {"radioButton_digital_2", 5, 1, "配饰"},
        {"radioButton", 5, 2, "手机壳"},         {"radioButton_shoe", 6, 2, "其他"},
        {"radioButton_2", 6, 0, "灯具"},         {"radioButton_other", 6, 1, "人脸"},
    };
    const QList<QAbstractButton*> group = w.radioGroup->buttons();
    // Stops the test on a wrong count, as the loop below reads indexes 0 to 17 of both lists.
    ASSERT_EQ(group.size(), 18);
    for (int i = 0; i < 18; ++i) {
        const Cell& c = cells[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(group[i]->objectName(), QLatin1String(c.name));
        EXPECT_EQ(group[i]->text(), QString::fromUtf8(c.text));
        int row = -1, column = -1, rs = 0, cs = 0;
        w.gridLayout_2->getItemPosition(w.gridLayout_2->indexOf(group[i]), &row, &column, &rs, &cs);
        // QPoint takes x first, so the column leads: radioButton_upper, row 2 and column 0,
        // compares as (0, 2).
        EXPECT_EQ(QPoint(column, row), QPoint(c.column, c.row));
        EXPECT_EQ(WindowMainBodySelect::category_for(group[i]->text()), group[i]->text());
    }
    EXPECT_EQ(w.radioButton_beauty->toolTip().size(), 522);
    EXPECT_TRUE(w.radioButton_beauty->toolTip().endsWith(QStringLiteral("理发围布 ")));
    // Looks for a backslash followed by the letter n, not for a line break: the tooltip holds that
    // pair twice as plain text.
    EXPECT_EQ(w.radioButton_digital_2->toolTip().count(QStringLiteral("\\n")), 2);
    EXPECT_EQ(w.radioButton_2->toolTip(), QStringLiteral("灯饰 灯具"));
    EXPECT_TRUE(w.radioButton_upper->toolTip().contains(QStringLiteral("男冲锋衣  冲锋衣三合一")));
    EXPECT_EQ(w.radioButton_cloth->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(w.groupBox->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(MainBodySelectTest, StoredCategoryIsCheckedAndUnknownOnesStandForTheDefault)
{
    struct Case {
        const char* stored;  // nullptr: the default
        const char* checked;
    } const cases[] = {
        {nullptr, "其他"},
        {"人脸", "人脸"},
        {"灯具", "灯具"},
        {"鞋靴", "其他"},  // a key of the older category table, no button's text
        {"", "其他"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "default");
        // Process state is dropped first and the file removed after, so the settings() call below
        // loads without the values of the previous case.
        reset_process_state();
        QFile::remove(work.file(QStringLiteral("settings.json")));
        // The store writes its file when it first loads; the panel must not.
        settings();
        if (c.stored)
            settings().set_value("main_body_select_value", std::string(c.stored));
        QFile file(work.file(QStringLiteral("settings.json")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Taken after set_value, so the snapshot already holds the case's value and a later
        // difference points to the panel.
        const QByteArray before = file.readAll();
        file.close();
        WindowMainBodySelect w;
        QSignalSpy spy(&w, &WindowMainBodySelect::main_body_label);
        EXPECT_EQ(checked(w), QString::fromUtf8(c.checked));
        EXPECT_EQ(spy.count(), 0);
        // Building the panel writes nothing, also for an unknown value.
        EXPECT_EQ(stored(), c.stored ? QString::fromUtf8(c.stored) : QStringLiteral("其他"));
        // The store could agree while the file was rewritten, so the bytes on disk are compared
        // too. With 鞋靴 stored, 其他 is checked and yet 鞋靴 must stay in both places.
        QFile f(work.file(QStringLiteral("settings.json")));
        EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), before);
    }
}

TEST_F(MainBodySelectTest, ClickStoresThenAnnouncesEveryTime)
{
    WindowMainBodySelect w;
    w.show();
    QSignalSpy spy(&w, &WindowMainBodySelect::main_body_label);
    std::vector<QString> stored_at_emit;
    // Runs inside the emit, as sender and lambda share a thread, and so sees the setting as a
    // receiver would. Reading it after the click could not show which came first.
    QObject::connect(&w, &WindowMainBodySelect::main_body_label, [&](const QString&) {
        stored_at_emit.push_back(stored());
    });

    QTest::mouseClick(button(w, QStringLiteral("鞋子")), Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toString(), QStringLiteral("鞋子"));
    EXPECT_EQ(stored(), QStringLiteral("鞋子"));
    EXPECT_EQ(stored_at_emit.back(), QStringLiteral("鞋子"));  // stored before the signal
    EXPECT_EQ(checked(w), QStringLiteral("鞋子"));
    EXPECT_TRUE(w.isVisible());

    // The same button again: still checked, nothing new to write, announced again.
    QTest::mouseClick(button(w, QStringLiteral("鞋子")), Qt::LeftButton);
    // The checked state does not change on this click, so a signal tied to toggling would stay
    // silent; a count of 2 needs one tied to the click itself.
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(checked(w), QStringLiteral("鞋子"));

    QTest::mouseClick(button(w, QStringLiteral("人脸")), Qt::LeftButton);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(spy[2][0].toString(), QStringLiteral("人脸"));
    EXPECT_EQ(checked(w), QStringLiteral("人脸"));
}

TEST_F(MainBodySelectTest, TwoPanelsAgreeOnceTheOtherIsShownAgain)
{
    // As the main window and a popup host them: each in a menu of its own.
    QWidget host_a, host_b;
    RoundMenu menu_a(&host_a), menu_b(&host_b);
    auto* main_panel = new WindowMainBodySelect;
    auto* popup_panel = new WindowMainBodySelect;
    menu_a.addWidget(main_panel, false);
    menu_b.addWidget(popup_panel, false);
    EXPECT_EQ(checked(*main_panel), QStringLiteral("其他"));

    menu_b.popup(QPoint(10, 10));
    QTest::mouseClick(button(*popup_panel, QStringLiteral("服装")), Qt::LeftButton);
    menu_b.close();
    EXPECT_EQ(stored(), QStringLiteral("服装"));
    EXPECT_EQ(checked(*main_panel), QStringLiteral("其他"));  // not shown since

    // Showing the menu makes its panel read the setting again: main_panel goes from 其他 to 服装
    // without a click of its own. The test connects no signal between the panels; the stored value
    // is their link.
    menu_a.popup(QPoint(10, 10));
    EXPECT_EQ(checked(*main_panel), QStringLiteral("服装"));
    menu_a.close();
}

}  // namespace

namespace {

TEST_F(MainBodySelectTest, ScreenshotsInItsMenu)
{
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        setTheme(theme);
        QWidget host;
        RoundMenu menu(&host);
        auto* panel = new WindowMainBodySelect;
        menu.addWidget(panel, false);
        menu.popup(QPoint(20, 20));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
        EXPECT_FALSE(save_shot(menu, QStringLiteral("search_tools_subject_choice_%1").arg(QLatin1String(name))).isEmpty());
        if (theme == Theme::DARK) {
            // Every choice shows its indicator, not only the checked one: the
            // ring's left edge stands out from the menu behind it.
            const QImage shot = menu.grab().toImage();
            for (QAbstractButton* button : panel->radioGroup->buttons()) {
                QStyleOptionButton option;
                option.initFrom(button);
                // Asks the style where it puts the indicator instead of assuming a place, so the
                // check follows a change of layout.
                const QRect ring = button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
                // Mapped to the menu because the grabbed image has its origin at the menu's
                // corner. The point is then used as a pixel position, which needs a device pixel
                // ratio of 1.
                const QPoint edge = button->mapTo(&menu, QPoint(ring.left(), ring.center().y()));
                const QPoint outside = button->mapTo(&menu, QPoint(ring.left() - 3, ring.center().y()));
                // The difference is signed, so the ring must be lighter than the menu, not merely
                // different: 101 against 60 passes, 100 against 60 does not.
                EXPECT_GT(shot.pixelColor(edge).lightness() - shot.pixelColor(outside).lightness(), 40)
                    << button->text().toStdString();
            }
        }
        menu.close();
    }
    // The theme was set outside any widget of this test, so light is put back for the tests that
    // follow.
    setTheme(Theme::LIGHT);
}

}  // namespace
