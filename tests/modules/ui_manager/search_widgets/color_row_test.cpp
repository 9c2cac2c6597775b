/*
 * Checks the row of small colour dots from the palette data to the click. A JSON palette is turned
 * into colours by parse_palette, set_color adds a button for each colour to the layout that the
 * row puts on the given frame, and select_color reports the colour name of a clicked dot. Fillings
 * add up until clear_widgets is called, which empties the layout at once and leaves the buttons to
 * a deferred deletion.
 */
#include "widgets_fixture.h"

#include "modules/ui_manager/search_widgets/color_button_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Reads the layout rather than the frame's children, since cleared dots may still exist until
// their deferred deletion runs. The frame must have a layout, so build the ColorButtonFrame first.
QList<QPushButton*> dots(QFrame& frame)
{
    QList<QPushButton*> found;
    for (int i = 0; i < frame.layout()->count(); ++i)
        if (auto* button = qobject_cast<QPushButton*>(frame.layout()->itemAt(i)->widget()))
            found.append(button);
    return found;
}

}  // namespace

TEST(ColorRowTest, PaletteEntriesAreIntegersWithinRangeOrSkipped)
{
    struct Case {
        const char* name;
        const char* palette;  // JSON
        QStringList names;
    };
    // In "clamped", 300 becomes 255 (ff), -5 becomes 0 and 12 is 0c. In "fractions truncated",
    // 254.99 gives 254 (fe), not 255. In the malformed list only [1, 2, 3] survives: strings, null
    // and booleans do not count as numbers.
    const Case cases[] = {
        {"absent", "null", {}},
        {"empty", "[]", {}},
        {"not a list", "\"#ff0000\"", {}},
        {"plain", "[[255, 128, 0], [0, 0, 0]]", {QStringLiteral("#ff8000"), QStringLiteral("#000000")}},
        {"clamped", "[[300, -5, 12]]", {QStringLiteral("#ff000c")}},
        {"fractions truncated", "[[12.9, 0.2, 254.99]]", {QStringLiteral("#0c00fe")}},
        {"malformed skipped",
         "[[1, 2], [1, 2, 3, 4], \"red\", [\"1\", 2, 3], [null, 1, 2], {\"r\": 1}, [true, 1, 2], [1, 2, 3]]",
         {QStringLiteral("#010203")}},
        // A text that would break out of the style-sheet rule never reaches it.
        {"injection", "[[\"1); background-image: url(x\", 2, 3]]", {}},
    };
    for (const Case& c : cases) {
        QStringList names;
        for (const QColor& color : ColorButtonFrame::parse_palette(Json::parse(c.palette)))
            names.append(color.name());
        EXPECT_EQ(names, c.names) << c.name;
    }
}

TEST(ColorRowTest, DotsShowAndReportTheirColour)
{
    QFrame frame;
    frame.resize(200, 20);
    ColorButtonFrame row(&frame);
    ASSERT_EQ(frame.layout(), row.layout.data());
    EXPECT_EQ(row.layout->spacing(), 1);
    EXPECT_EQ(row.layout->alignment(), Qt::AlignCenter);

    Json palette = Json::array();
    for (int i = 0; i < 10; ++i)
        palette.push_back(Json::array({i * 25, 255 - i * 25, 128}));
    row.set_color(palette);
    frame.show();
    QTest::qWait(1);
    QList<QPushButton*> shown = dots(frame);
    ASSERT_EQ(shown.size(), 10);
    for (QPushButton* dot : shown) {
        EXPECT_EQ(dot->size(), QSize(5, 5));
        EXPECT_TRUE(dot->text().isEmpty());
        EXPECT_EQ(dot->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(shown[1]->x() - shown[0]->x(), 6) << "5-pixel dots, 1 pixel apart";
    // Ten dots and nine gaps take 59 of the 200 pixels; the other 141 cannot be halved evenly,
    // hence the tolerance of 1.
    const int left = shown.first()->x();
    const int right = frame.width() - (shown.last()->x() + 5);
    EXPECT_LE(std::abs(left - right), 1) << "the group sits in the middle";

    row.clear_widgets();
    row.set_color(Json::parse("[[255, 128, 0]]"));
    row.set_color(Json::parse("[[1, 2, 3]]"));
    EXPECT_EQ(row.layout->count(), 2) << "two fillings without a clear show both";
    QSignalSpy spy(&row, &ColorButtonFrame::select_color);
    auto* orange = qobject_cast<QPushButton*>(row.layout->itemAt(0)->widget());
    EXPECT_EQ(orange->toolTip(), QStringLiteral("#ff8000"));
    EXPECT_TRUE(orange->styleSheet().contains(QStringLiteral("rgba(255, 128, 0, 255)")));
    orange->click();
    orange->click();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("#ff8000"));

    QPointer<QWidget> gone = orange;
    row.clear_widgets();
    EXPECT_EQ(row.layout->count(), 0);
    // Runs the deferred deletion by hand, as the test does not return to an event loop; the
    // QPointer turns null once the button is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    row.clear_widgets();  // an empty row: nothing happens
}
