/*
 * Drives the button that shows and edits a search's result count and minimum score. The tests set
 * the two spin boxes inside its top_k_widget, click button_box, then compare three things: the
 * button's text, the stored search_param setting and the search_param signal. A case that needs
 * particular stored values writes them before it constructs the button, since the starting text
 * and spin box values come from the setting.
 */
#include "widgets_fixture.h"

#include "fluent/inputs.h"
#include "fluent/round_menu.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

namespace {

class SearchParamTest : public WidgetsTest
{
};

}  // namespace

TEST_F(SearchParamTest, DefaultsAndConfirmation)
{
    SearchParamButton button;
    // The two trailing spaces are part of the expected text, so trimming the label would fail the
    // comparisons here and below.
    EXPECT_EQ(button.text(), QStringLiteral("前120, 评分>=30  "));
    EXPECT_EQ(button.top_k_widget->get_values(), std::make_pair(120, 30));
    EXPECT_EQ(button.top_k_widget->size(), QSize(350, 150));
    EXPECT_EQ(button.maximumWidth(), 150);

    QSignalSpy spy(&button, &SearchParamButton::search_param);
    const QString file = work.file(QStringLiteral("settings.json"));
    const QDateTime before = QFileInfo(file).lastModified();

    // Unchanged values: nothing written, yet the search is asked for again.
    button.top_k_widget->button_box->click();
    // ASSERT, because spy.at(0) on an empty spy would read out of bounds.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    EXPECT_EQ(QFileInfo(file).lastModified(), before);

    button.top_k_widget->top_k_spinbox->setValue(10000000);
    button.top_k_widget->similarity_spinbox->setValue(100);
    int top_k_when_heard = 0;
    // The lambda reads the setting while the signal is being emitted, so it captures what was
    // stored at that moment. It stays 0 if the signal never comes.
    QObject::connect(&button, &SearchParamButton::search_param, &button,
                     [&] { top_k_when_heard = stored_setting("search_param")["TOP_K"].get<int>(); });
    button.top_k_widget->button_box->click();
    EXPECT_EQ(top_k_when_heard, 10000000) << "the setting is written before the signal";
    const Json stored = stored_setting("search_param");
    // The comparison is of text, so the order of the keys counts as well as their values.
    EXPECT_EQ(stored.dump(), R"({"TOP_K":10000000,"PERCENT":100})");
    EXPECT_EQ(button.text(), QStringLiteral("前10000000, 评分>=100  "));
    EXPECT_LE(button.width(), 150);
}

TEST_F(SearchParamTest, OutOfRangeOrBrokenStoredValues)
{
    struct Case {
        const char* name;
        const char* stored;
        const char* text;
        int top_k;
        int percent;
    };
    // The label shows stored numbers as they are, while the spin boxes clamp them: 0 becomes 1 and
    // 150 becomes 100. A missing or non-numeric entry falls back on its own, so {"TOP_K":50} gives
    // 50 with the default 30.
    const Case cases[] = {
        {"outside the spin boxes", R"({"TOP_K":0,"PERCENT":150})", "前0, 评分>=150  ", 1, 100},
        {"missing entries", R"({"TOP_K":50})", "前50, 评分>=30  ", 50, 30},
        {"not numbers", R"({"TOP_K":"many","PERCENT":null})", "前120, 评分>=30  ", 120, 30},
    };
    for (const Case& c : cases) {
        settings().set_value("search_param", Json::parse(c.stored));
        SearchParamButton button;
        EXPECT_EQ(button.text(), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(button.top_k_widget->get_values(), std::make_pair(c.top_k, c.percent)) << c.name;
    }
    // A confirmation stores the clamped values.
    settings().set_value("search_param", Json::parse(R"({"TOP_K":0,"PERCENT":150})"));
    SearchParamButton button;
    // No spin box was touched, yet this click writes, because the clamped 1 and 100 differ from
    // the stored 0 and 150.
    button.top_k_widget->button_box->click();
    EXPECT_EQ(stored_setting("search_param").dump(), R"({"TOP_K":1,"PERCENT":100})");
}

// The text says what the search on show applied: both values for a picture
// search, the count alone for a description (its hits go down to a score of
// 0), neither for the file-name, text and colour searches, which list every
// match.
TEST_F(SearchParamTest, TextFollowsWhatTheSearchOnShowApplied)
{
    using Rules = SearchParamButton::Rules;
    SearchParamButton button;
    button.set_rules(Rules::TopKOnly);
    EXPECT_EQ(button.text(), QStringLiteral("前120, 评分>=0  "));
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.top_k_widget->top_k_spinbox->isEnabled());
    EXPECT_FALSE(button.top_k_widget->similarity_spinbox->isEnabled());

    button.top_k_widget->top_k_spinbox->setValue(5);
    // A disabled spin box still takes a value from code. The 40 is stored although the label keeps
    // showing 0, and it appears once both rules apply again.
    button.top_k_widget->similarity_spinbox->setValue(40);
    button.top_k_widget->button_box->click();
    EXPECT_EQ(button.text(), QStringLiteral("前5, 评分>=0  "));
    EXPECT_EQ(stored_setting("search_param").dump(), R"({"TOP_K":5,"PERCENT":40})");

    button.set_rules(Rules::None);
    EXPECT_EQ(button.text(), QStringLiteral("全部结果  "));
    EXPECT_FALSE(button.isEnabled());

    button.set_rules(Rules::TopKAndScore);
    EXPECT_EQ(button.text(), QStringLiteral("前5, 评分>=40  "));
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.top_k_widget->similarity_spinbox->isEnabled());
}
