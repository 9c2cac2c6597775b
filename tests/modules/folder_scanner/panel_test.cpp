// The information panel builder and the folder summary text.
#include "modules/folder_scanner/folder_image_message.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// One panel and one click counter serve the whole test, so each check depends on the additions and
// clicks before it. Results are read back in two ways: `panel.layout` gives order and count,
// `panel.widgets` finds a widget by the key passed as the last argument.
TEST(Panel, WidgetsRowsSpacersAndTheRegistry)
{
    QFrame host;
    CustomFrame panel(&host);
    EXPECT_EQ(panel.layout->contentsMargins(), QMargins(6, 6, 6, 6));
    int clicks = 0;
    panel.add_widget(QStringLiteral("label"), QStringLiteral("caption"), nullptr, [&] { ++clicks; },
                     QStringLiteral("tip"), QStringLiteral("cap"));
    panel.add_widget(QStringLiteral("button"), QStringLiteral("go"), nullptr, [&] { ++clicks; }, QString(),
                     QStringLiteral("go"));
    // A kind the panel does not know must leave neither a layout item nor a registry entry; the
    // counts below rely on it.
    panel.add_widget(QStringLiteral("unknown"), QStringLiteral("x"), nullptr, {}, {}, QStringLiteral("nothing"));
    panel.add_row({{QStringLiteral("label"), QStringLiteral("a")},
                   {QStringLiteral("underline_button"), QStringLiteral("more"), [&] { clicks += 10; },
                    QStringLiteral("details")},
                   {QStringLiteral("vspace")}});
    panel.add_widget(QStringLiteral("vspace"), {}, nullptr, {}, {}, QStringLiteral("space"));
    ASSERT_EQ(panel.layout->count(), 4); // label, button, row, spacer
    // Only "cap" and "go" are registered. The spacer was given the key "space" and still gets no
    // entry, and the row's items have none either.
    EXPECT_EQ(panel.widgets.size(), 2);
    auto* label = qobject_cast<QLabel*>(panel.widgets.value(QStringLiteral("cap")).data());
    ASSERT_TRUE(label);
    // The label was created with the tooltip "tip", which it must not show.
    EXPECT_TRUE(label->toolTip().isEmpty());
    EXPECT_TRUE(label->styleSheet().isEmpty());
    auto* button = qobject_cast<QPushButton*>(panel.widgets.value(QStringLiteral("go")).data());
    ASSERT_TRUE(button);
    EXPECT_EQ(button->styleSheet(), CustomFrame::kButtonStyle);
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(button->toolTip().isEmpty());
    button->click();
    EXPECT_EQ(clicks, 1);

    // The row is at index 2 because the unknown kind took no place: label 0, button 1, row 2,
    // spacer 3.
    auto* row = qobject_cast<QFrame*>(panel.layout->itemAt(2)->widget());
    ASSERT_TRUE(row);
    auto* row_layout = qobject_cast<QHBoxLayout*>(row->layout());
    ASSERT_EQ(row_layout->count(), 5); // item, stretch, item, stretch, item
    EXPECT_EQ(row_layout->contentsMargins(), QMargins(2, 6, 2, 6));
    auto* link = qobject_cast<QPushButton*>(row_layout->itemAt(2)->widget());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->toolTip(), QStringLiteral("details"));
    EXPECT_TRUE(link->styleSheet().contains(QStringLiteral("text-decoration: underline;")));
    link->click();
    // 1 from the button plus 10 from the link: each runs its own callback, once.
    EXPECT_EQ(clicks, 11);

    panel.update_label(QStringLiteral("cap"), QStringLiteral("new"));
    // The pointer fetched earlier shows the new text, so the label is changed in place and not
    // replaced.
    EXPECT_EQ(label->text(), QStringLiteral("new"));
    // File names are plain text: a name that looks like markup stays a name.
    for (const QString& name : {QStringLiteral("<b>bold</b>.jpg"), QStringLiteral("<img src=\"/etc/x.png\">.png")}) {
        panel.update_label(QStringLiteral("cap"), name);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // Both passes use the key "name", so the second lookup must return the newer label or the
        // text check fails.
        panel.add_widget(QStringLiteral("label"), name, nullptr, {}, {}, QStringLiteral("name"));
        auto* shown = qobject_cast<QLabel*>(panel.widgets.value(QStringLiteral("name")).data());
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        EXPECT_EQ(shown->text(), name);
    }
    panel.clear_widgets();
    EXPECT_EQ(panel.layout->count(), 0);
    // Deferred deletions wait for an event loop, which this test does not run, so they are carried
    // out here. From this point `label` and `button` must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The deleted label is never touched again.
    panel.update_label(QStringLiteral("cap"), QStringLiteral("gone"));
    EXPECT_FALSE(panel.widgets.value(QStringLiteral("cap")));
}

TEST(FolderSummary, SelectionAndRecognitionText)
{
    EXPECT_EQ(generate_selection_text(Json()), QString());
    // A null value gives no text, while an empty object still gives the heading with nothing after
    // it.
    EXPECT_EQ(generate_selection_text(Json::object()), QStringLiteral("  已选择的类别："));
    Json cats = Json::object();
    cats["A"] = 1;
    cats["B"] = 0;
    cats["C"] = true;
    // B is left out for its 0; the number 1 and the boolean true both count as selected.
    EXPECT_EQ(generate_selection_text(cats), QStringLiteral("  已选择的类别：A, C"));

    const FolderInfoSummary none = get_folder_info(Json::object(), QStringLiteral("/x"));
    EXPECT_TRUE(none.text.isEmpty());
    // For a folder missing from the map the pending count is an empty string; for a known folder
    // without counts it is the number 0, as checked below.
    EXPECT_EQ(none.pending_image, "");

    Json map = Json::object();
    map["/lib"] = {{"folder_id", 1}, {"folder_info", {{"is_imageSearch", 1}}}};
    FolderInfoSummary s = get_folder_info(map, QStringLiteral("/lib"));
    // Only the main body line is written out as "否"; the face, text and colour lines are absent
    // when their flags are.
    EXPECT_EQ(s.text, QStringLiteral("以图搜图: 是\n  主体识别：否\n"));
    EXPECT_EQ(s.image_total, "");
    EXPECT_EQ(s.pending_image, 0);

    map["/lib"]["folder_info"] = {{"is_imageSearch", true}, {"is_mainBody", 1}, {"is_color", 1}, {"is_face", 1},
                                  {"is_ocr", 1}, {"image_total", 12}, {"pending_image", 2}};
    s = get_folder_info(map, QStringLiteral("/lib"));
    // With `is_mainBody` set its line disappears and leaves a blank one.
    EXPECT_EQ(s.text, QStringLiteral("以图搜图: 是\n\n人脸搜图：是 \n以文搜图：是 \n以色搜图：是 \n"));
    EXPECT_EQ(s.image_total, 12);
    EXPECT_EQ(s.pending_image, 2);

    // With the stored counts, what waits is the total less what is stored
    // (analysed or failed), whatever the record last said; never below 0.
    map["/lib"]["folder_info"]["inventory_image"] = 4;
    map["/lib"]["folder_info"]["pending_image"] = 0;
    // 12 - 4 = 8, although the record itself says 0.
    EXPECT_EQ(get_folder_info(map, QStringLiteral("/lib")).pending_image, 8);
    map["/lib"]["folder_info"]["inventory_image"] = 13;
    // 12 - 13 would be -1.
    EXPECT_EQ(get_folder_info(map, QStringLiteral("/lib")).pending_image, 0);
    map["/lib"]["folder_info"]["inventory_image"] = nullptr;
    map["/lib"]["folder_info"]["pending_image"] = 5;
    // A null stored count is treated as absent, so the recorded 5 is used and not 12 - 0 = 12.
    EXPECT_EQ(get_folder_info(map, QStringLiteral("/lib")).pending_image, 5);
}

} // namespace
