/*
 * Checks the object that ties a drop-down button and a switch to two settings, switch_state_no and
 * main_body_select_value. Construction only reads the settings and dresses the two widgets. After
 * that, a click on the switch or a choice in the menu's dialog stores the new value, updates the
 * caption and emits main_body_select_result with a list of state and category. The tests therefore
 * seed the settings first, build the object, act, and then compare signal, caption and stored
 * values.
 */
#include "widgets_fixture.h"

#include "fluent/buttons.h"
#include "fluent/round_menu.h"
#include "fluent/switch_buttonn.h"
#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"

#include <QFileInfo>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

namespace {

class SubjectButtonTest : public WidgetsTest
{
protected:
    // Declared before the two pointers because their initialisers pass it as parent. It also owns
    // both widgets and deletes them with itself.
    QWidget host;
    TransparentDropDownPushButton* button = new TransparentDropDownPushButton(QStringLiteral("图片局部搜索"), &host);
    SwitchButtonn* switcher = new SwitchButtonn(&host);
};

}  // namespace

TEST_F(SubjectButtonTest, BuiltFromTheSettingsWithoutWritingOrEmitting)
{
    struct Case {
        const char* name;
        Json switch_state;
        const char* category;
        bool on;
        const char* caption;
    };
    // An empty category and one that is not offered both show as 其他. When the switch is off, the
    // caption leaves the category out.
    const Case cases[] = {
        {"defaults", 1, "其他", true, "图片局部搜索：其他"},
        {"off", 0, "服装", false, "已关闭图片局部搜索"},
        {"on with an empty category", 1, "", true, "图片局部搜索：其他"},
        {"on with an older file's category", 1, "鞋靴", true, "图片局部搜索：其他"},
    };
    for (const Case& c : cases) {
        settings().set_value("switch_state_no", c.switch_state);
        settings().set_value("main_body_select_value", c.category);
        // Read after both set_value calls, so that only a write by the constructor below could
        // change it.
        const QDateTime written = QFileInfo(work.file(QStringLiteral("settings.json"))).lastModified();
        MainBodySelectButtonMain subject(&host, button, switcher);
        EXPECT_EQ(switcher->isChecked(), c.on) << c.name;
        EXPECT_EQ(button->isEnabled(), c.on) << c.name;
        EXPECT_EQ(button->text(), QString::fromUtf8(c.caption)) << c.name;
        EXPECT_EQ(button->menu(), subject.menu1.data()) << c.name;
        EXPECT_EQ(QFileInfo(work.file(QStringLiteral("settings.json"))).lastModified(), written) << c.name;
        // The switch is shared by all passes while the subject is rebuilt in each, so its
        // connections are dropped before the next subject makes its own.
        switcher->disconnect();
    }
}

TEST_F(SubjectButtonTest, SwitchAndCategoryChanges)
{
    settings().set_value("main_body_select_value", "服装");
    MainBodySelectButtonMain subject(&host, button, switcher);
    QSignalSpy spy(&subject, &MainBodySelectButtonMain::main_body_select_result);
    // -1 is neither switch state, so it shows when the lambda has not run.
    int stored_when_heard = -1;
    QObject::connect(&subject, &MainBodySelectButtonMain::main_body_select_result, &subject,
                     [&] { stored_when_heard = stored_setting("switch_state_no").get<int>(); });

    QTest::mouseClick(switcher, Qt::LeftButton);  // on -> off
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toList(), (QVariantList{false, QStringLiteral("服装")}));
    EXPECT_EQ(stored_when_heard, 0);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("已关闭图片局部搜索"));
    EXPECT_EQ(stored_setting("main_body_select_value").get<std::string>(), "服装");

    QTest::mouseClick(switcher, Qt::RightButton);  // any button flips it
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toList(), (QVariantList{true, QStringLiteral("服装")}));
    EXPECT_EQ(stored_when_heard, 1);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("图片局部搜索：服装"));

    // A category choice (the dialog has stored it) keeps the switch as it is.
    settings().set_value("switch_state_no", 1);
    settings().set_value("main_body_select_value", "人脸");
    subject.send_main_body_label(QStringLiteral("人脸"));
    ASSERT_EQ(spy.count(), 3);
    const QVariantList chosen = spy.at(2).at(0).toList();
    // QVariant compares numeric types by value, so the list comparison below would accept true in
    // place of 1. The type is therefore checked on its own.
    EXPECT_EQ(chosen.at(0).typeId(), QMetaType::Int);
    EXPECT_EQ(chosen, (QVariantList{1, QStringLiteral("人脸")}));
    EXPECT_EQ(button->text(), QStringLiteral("图片局部搜索：人脸"));

    // Setting the switch from code is silent.
    switcher->setChecked(false);
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(SubjectButtonTest, CategoryDialogInTheMenu)
{
    settings().set_value("main_body_select_value", "服装");
    MainBodySelectButtonMain subject(&host, button, switcher);
    ASSERT_FALSE(subject.dialog1.isNull());
    EXPECT_TRUE(subject.menu1->isAncestorOf(subject.dialog1)) << "the menu hosts the dialog";
    QSignalSpy spy(&subject, &MainBodySelectButtonMain::main_body_select_result);

    // Stays null when no radio button carries the caption; the ASSERT below then ends the test
    // before the pointer is used.
    QRadioButton* shoes = nullptr;
    for (QRadioButton* radio : subject.dialog1->findChildren<QRadioButton*>())
        if (radio->text() == QStringLiteral("鞋子"))
            shoes = radio;
    ASSERT_NE(shoes, nullptr);
    // click() runs directly connected slots before it returns, so signal, setting and caption can
    // be checked without waiting.
    shoes->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toList(), (QVariantList{1, QStringLiteral("鞋子")}));
    EXPECT_EQ(stored_setting("main_body_select_value").get<std::string>(), "鞋子");
    EXPECT_EQ(button->text(), QStringLiteral("图片局部搜索：鞋子"));
}
