/*
 * Checks SearchPictureLineEdit, the search box with clear, camera and search buttons inside it.
 * The tests cover how button clicks become signals, how the text margins follow the clear button,
 * how the history in the stands setting is limited, and how Return reaches the parent widget. The
 * box runs no search itself: it reports a click or passes a key on, and the code that receives it
 * acts. Building a box also switches the theme of the whole kit, so a test that cares about the
 * theme must set it afterwards.
 */
#include "widgets_fixture.h"

#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

namespace {

class SearchBoxTest : public WidgetsTest
{
};

}  // namespace

TEST_F(SearchBoxTest, ButtonsRelayTheirClicksWhateverTheText)
{
    SearchPictureLineEdit box;
    QSignalSpy search(&box, &SearchPictureLineEdit::searchSignal);
    QSignalSpy edit(&box, &SearchPictureLineEdit::editSignal);
    QSignalSpy clear(&box, &SearchPictureLineEdit::clearSignal);

    // An empty text and a lone blank still signal: the handler decides.
    for (const QString& text : {QString(), QStringLiteral(" "), QStringLiteral("戴着眼镜的猫")}) {
        box.setText(text);
        box.searchButton->click();
        box.editButton->click();
        EXPECT_EQ(box.text(), text) << "the camera and search buttons leave the text alone";
    }
    EXPECT_EQ(search.count(), 3);
    EXPECT_EQ(edit.count(), 3);
    // Setting an empty text from code is not a clear: clearSignal stays silent until the clear
    // button is clicked.
    EXPECT_EQ(clear.count(), 0);
    for (const QList<QVariant>& args : search)
        EXPECT_TRUE(args.isEmpty());

    // The clear button empties the text before the relay is heard.
    QString text_when_heard = QStringLiteral("unset");
    QObject::connect(&box, &SearchPictureLineEdit::clearSignal, &box, [&] { text_when_heard = box.text(); });
    box.clearButton->click();
    EXPECT_EQ(clear.count(), 1);
    EXPECT_EQ(text_when_heard, QString());
}

TEST_F(SearchBoxTest, ButtonRowAndTextMargins)
{
    // Light is set first so that the dark theme found after construction can only come from the
    // box.
    setTheme(Theme::LIGHT);
    SearchPictureLineEdit box;
    EXPECT_EQ(currentTheme(), Theme::DARK) << "building the box switches the kit to dark";

    // Left to right: clear, camera, search.
    ASSERT_EQ(box.hBoxLayout->count(), 3);
    EXPECT_EQ(box.hBoxLayout->itemAt(0)->widget(), box.clearButton);
    EXPECT_EQ(box.hBoxLayout->itemAt(1)->widget(), box.editButton);
    EXPECT_EQ(box.hBoxLayout->itemAt(2)->widget(), box.searchButton);
    EXPECT_EQ(box.searchButton->text(), QStringLiteral("搜索"));

    // The right margin is 59 as built, 30 without the clear button and 58 after it is switched on
    // again. Switching off and on does not restore the starting value, so the 59 and the 58 are
    // checked separately.
    EXPECT_EQ(box.textMargins().right(), 59);
    EXPECT_TRUE(box.isClearButtonEnabled());
    box.setClearButtonEnabled(false);
    EXPECT_EQ(box.textMargins().right(), 30);
    EXPECT_FALSE(box.isClearButtonEnabled());
    box.setText(QStringLiteral("猫"));
    EXPECT_TRUE(box.clearButton->isHidden()) << "no clear button while it is switched off";
    box.setClearButtonEnabled(true);
    EXPECT_EQ(box.textMargins().right(), 58);
    // The button comes back at once because the text entered while it was off is still there.
    EXPECT_FALSE(box.clearButton->isHidden());
    EXPECT_EQ(box.textMargins().left(), 0);
}

TEST_F(SearchBoxTest, HistoryIsKeptOnlyWhenAsked)
{
    // Seeds the history with one known entry; a search that recorded its text would change this
    // list.
    settings().set_value("stands", json_list({QStringLiteral("old")}));
    {
        SearchPictureLineEdit box;
        box.setText(QStringLiteral("狗"));
        box.searchButton->click();
    }
    EXPECT_EQ(json_texts(stored_setting("stands")), QStringList{QStringLiteral("old")})
        << "searching leaves the history setting as it was";

    SearchPictureLineEdit box;
    box.init_completer();
    ASSERT_NE(box.completer1, nullptr);
    for (int i = 0; i < 45; ++i)
        box.add_to_history(QStringLiteral("q%1").arg(i));
    // Both calls must leave the list alone: appending q44 again would push q5 out of the front,
    // and appending the empty text would make it the last entry.
    box.add_to_history(QStringLiteral("q44"));  // already there: unchanged
    box.add_to_history(QString());               // empty: ignored
    const QStringList stored = json_texts(stored_setting("stands"));
    ASSERT_EQ(stored.size(), SearchPictureLineEdit::kHistoryLength);
    // The entries q5 to q44 are forty, the length limit. The oldest ones, q0 to q4 among them,
    // were dropped from the front.
    EXPECT_EQ(stored.first(), QStringLiteral("q5"));
    EXPECT_EQ(stored.last(), QStringLiteral("q44"));
}

namespace {

// Records the Return and Enter keys that reach it.
class KeyCatcher : public QWidget
{
public:
    QList<int> keys;

protected:
    // Does not call the base class, so the key stops here and is recorded once.
    void keyPressEvent(QKeyEvent* event) override { keys.append(event->key()); }
};

}  // namespace

TEST_F(SearchBoxTest, ReturnPassesOnToTheWindow)
{
    KeyCatcher window;
    // The box is a child of the catcher because Qt offers a key event that a widget ignores to its
    // parent. Recording both keys proves that the box does not consume them.
    auto* box = new SearchPictureLineEdit(&window);
    QSignalSpy search(box, &SearchPictureLineEdit::searchSignal);
    box->setText(QStringLiteral("猫"));
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClick(box, Qt::Key_Enter);
    EXPECT_EQ(window.keys, (QList<int>{Qt::Key_Return, Qt::Key_Enter})) << "the main window's key handler searches";
    // Return does not count as a click on the search button. If it did, one key press would both
    // signal here and reach the window's handler.
    EXPECT_EQ(search.count(), 0);
    EXPECT_EQ(box->text(), QStringLiteral("猫"));
}
