// Behaviour of the Fluent layer's controls that the windows rely on.

#include "fluent/combo_box.h"
#include "fluent/fluent_icon.h"
#include "fluent/line_edit.h"
#include "fluent/progress.h"
#include "fluent/round_menu.h"
#include "fluent/step_progress_bar.h"
#include "fluent/style_sheet.h"
#include "fluent/switch_button.h"
#include "fluent/switch_buttonn.h"
#include "fluent/video_widget.h"
#include "fluent/views.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row: the sets run in order on a single new button, emissions counts signals over the whole
// run rather than per call, and finalState must also match the payload of the last signal, if
// there was one.
struct SwitchStep
{
    const char* name;
    std::vector<bool> sets;  // successive setChecked calls
    int emissions;
    bool finalState;
};

TEST(SwitchButtonTest, EmitsOnlyOnRealChanges)
{
    // Starting from off, {true, false, true} changes the state three times and so expects 3
    // signals, while {true, false, false} expects 2 because its last call repeats the current
    // state.
    const SwitchStep steps[] = {
        {"same_state_is_silent", {false, false}, 0, false},
        {"on_then_on_again_emits_once", {true, true}, 1, true},
        {"on_off_on", {true, false, true}, 3, true},
        {"off_to_off_after_on", {true, false, false}, 2, false},
    };
    for (const SwitchStep& step : steps) {
        SCOPED_TRACE(step.name);
        // A new button for each row keeps one row's state out of the next, and the spy is attached
        // before the first call so that no change goes uncounted.
        SwitchButton button;
        QSignalSpy spy(&button, &SwitchButton::checkedChanged);
        for (bool value : step.sets)
            button.setChecked(value);
        EXPECT_EQ(spy.count(), step.emissions);
        EXPECT_EQ(button.isChecked(), step.finalState);
        // The silent row leaves the spy empty, and last() needs at least one recorded signal.
        if (!spy.isEmpty()) {
            EXPECT_EQ(spy.last().at(0).toBool(), step.finalState);
        }
    }
}

TEST(SwitchButtonTest, ShowsStateTextsAndTogglesOnClick)
{
    SwitchButton button(QStringLiteral("关"), nullptr, IndicatorPosition::RIGHT);
    button.setOnText(QStringLiteral("开"));
    button.setOffText(QStringLiteral("关"));
    EXPECT_FALSE(button.isChecked());  // a new switch is off
    EXPECT_EQ(button.text(), QStringLiteral("关"));

    // A click sent without a position goes to the widget's centre, so the button takes its natural
    // size first.
    button.resize(button.sizeHint());
    QSignalSpy spy(&button, &SwitchButton::checkedChanged);
    QTest::mouseClick(&button, Qt::LeftButton);
    // A fatal check, because the next line reads the first recorded signal and must not run on an
    // empty spy.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_EQ(button.text(), QStringLiteral("开"));

    // A text change while on shows the new on text at once.
    button.setOnText(QStringLiteral("ON"));
    EXPECT_EQ(button.text(), QStringLiteral("ON"));
    // setText replaces only the text shown at the moment. The off text set earlier is kept, so the
    // next state change puts it back and "now" is gone.
    button.setText(QStringLiteral("now"));
    EXPECT_EQ(button.text(), QStringLiteral("now"));
    button.setChecked(false);
    EXPECT_EQ(button.text(), QStringLiteral("关"));
}

// Resources and helpers the windows address by the names they use.
TEST(KitForWindowsTest, WhiteFolderIconAndFontHelper)
{
    const QString folder = QStringLiteral(":/qfluentwidgets/images/icons/Folder_white.svg");
    ASSERT_TRUE(QFile::exists(folder));
    // Drawing through QIcon instead of reading the file also exercises the SVG support that turns
    // the resource into pixels.
    const QImage drawn = QIcon(folder).pixmap(32, 32).toImage();
    ASSERT_FALSE(drawn.isNull());
    // One nearly opaque, nearly white pixel is enough. The thresholds leave room for smoothed
    // edges, the alpha test rules out transparent pixels whatever their colour, and both loops
    // stop at the first hit.
    bool white = false;
    for (int y = 0; y < drawn.height() && !white; ++y)
        for (int x = 0; x < drawn.width() && !white; ++x) {
            const QColor c = drawn.pixelColor(x, y);
            white = c.alpha() > 200 && c.red() > 230 && c.green() > 230 && c.blue() > 230;
        }
    EXPECT_TRUE(white) << "the folder is not drawn in white";

    QLabel label;
    // Without a weight argument the helper has to give Normal. Sizes are in pixels, so the checks
    // read pixelSize() and not the point size.
    setFont(&label, 18);
    EXPECT_EQ(label.font().pixelSize(), 18);
    EXPECT_EQ(label.font().weight(), QFont::Normal);
    setFont(&label, 16, QFont::DemiBold);
    EXPECT_EQ(label.font().pixelSize(), 16);
    EXPECT_EQ(label.font().weight(), QFont::DemiBold);
    // QFont equality also covers the family and other attributes, so this ties setFont to getFont
    // beyond the size and weight checked above.
    EXPECT_EQ(label.font(), getFont(16, QFont::DemiBold));
}

TEST(ProgressPushButtonTest, StateMachine)
{
    struct Step
    {
        const char* op;
        bool normalAfter;
    };
    // The order matters, since one button goes through all rows and keeps its state between them.
    // The rows cover run directly after load, values while running, a restart after reset, and a
    // second reset on a button that is already normal.
    const Step steps[] = {{"load", false}, {"run", false}, {"value", false}, {"value", false},
                          {"reset", true}, {"run", false}, {"reset", true},  {"reset", true}};
    ProgressPushButton button(QStringLiteral("下载并安装"));
    EXPECT_TRUE(button.isNormal());
    for (const Step& step : steps) {
        // Held as std::string so that == compares the characters; comparing two const char* would
        // compare addresses.
        const std::string op = step.op;
        SCOPED_TRACE(op);
        if (op == "load")
            button.load();
        else if (op == "run")
            button.run();
        else if (op == "value")
            button.setProgressValue(150);
        else
            button.reset();
        // Only the normal flag is compared inside the loop; the stored progress values are checked
        // after it.
        EXPECT_EQ(button.isNormal(), step.normalAfter);
    }
    // The table ends on a reset, so the button has to be started again before the Running check
    // below can hold. The negative value must read back as 0, and 42 must come back unchanged.
    button.run();
    button.setProgressValue(-5);
    EXPECT_EQ(button.progressValue(), 0);
    button.setProgressValue(42);
    EXPECT_EQ(button.progressValue(), 42);
    EXPECT_EQ(button.state(), ProgressPushButton::State::Running);
    // Painting any state must work.
    button.resize(200, 36);
    // grab() renders the widget into a pixmap without showing it, so the paint code runs here in
    // the running state at value 42.
    EXPECT_FALSE(button.grab().isNull());
    button.reset();
    // reset() clears the stored 42 as well as the state, so a later run does not start from an old
    // value.
    EXPECT_EQ(button.progressValue(), 0);
}

// With four steps the accepted values are -1 (no current step) to 3. Anything else is ignored
// without a signal, and setting the current value again is silent too.
TEST(StepProgressBarTest, RangeRulesAndSignal)
{
    StepProgressBar bar;
    bar.addStep(QStringLiteral("阅读"), FluentIcon::CALENDAR);
    bar.addStep(QStringLiteral("主体识别"), FluentIcon::PHOTO);
    bar.addStep(QStringLiteral("搜索引擎"), FluentIcon::SEARCH);
    bar.addStep(QStringLiteral("开始"), FluentIcon::ACCEPT);
    // Adding steps does not make any of them current.
    EXPECT_EQ(bar.currentStep(), -1);
    QSignalSpy spy(&bar, &StepProgressBar::currentStepChanged);

    struct Row
    {
        int index;
        int expectedCurrent;
        bool emits;
    };
    // Each row starts from the step the previous one left. That is why -1 is silent in the first
    // row but emits in the last, where it follows 3. Moving backwards, as from 2 to 0, is allowed.
    const Row rows[] = {
        {-1, -1, false},  // already current
        {4, -1, false},   // past the last step
        {-2, -1, false},  // below -1
        {2, 2, true},     {2, 2, false}, {0, 0, true}, {3, 3, true}, {-1, -1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        // The spy keeps counting across rows, so each row looks at the difference. For {0, 0,
        // true} the count is 1 before the call, from the earlier move to 2, and 2 after it.
        const int before = int(spy.count());
        bar.setCurrentStep(row.index);
        EXPECT_EQ(bar.currentStep(), row.expectedCurrent);
        EXPECT_EQ(spy.count() - before, row.emits ? 1 : 0);
        if (row.emits) {
            EXPECT_EQ(spy.last().at(0).toInt(), row.index);
        }
    }

    // This relies on the last table row having put the bar back to -1.
    bar.stepBack();  // -1 - 1 is out of range
    EXPECT_EQ(bar.currentStep(), -1);
    bar.stepNext();
    EXPECT_EQ(bar.currentStep(), 0);
    bar.setCurrentStep(3);
    bar.stepNext();  // no step 4
    EXPECT_EQ(bar.currentStep(), 3);

    // Items report their own index when clicked; the bar itself does not move.
    ASSERT_EQ(bar.items().size(), 4);
    // The bar is shown at a definite size so that its items are laid out before one of them is
    // clicked.
    bar.resize(480, 80);
    bar.show();
    QSignalSpy itemSpy(bar.items().at(1), &StepItem::clicked);
    QTest::mouseClick(bar.items().at(1), Qt::LeftButton);
    ASSERT_EQ(itemSpy.count(), 1);
    EXPECT_EQ(itemSpy.at(0).at(0).toInt(), 1);
    EXPECT_EQ(bar.currentStep(), 3);
}

TEST(RoundMenuTest, HostedPanelNeitherTriggersNorCloses)
{
    // The host is declared before the menu and so destroyed after it. The other way round, the
    // host would delete its child menu, which lives on the stack.
    QWidget host;
    host.resize(400, 300);
    host.show();
    RoundMenu menu(&host);
    QAction* plain = menu.addAction(QStringLiteral("文字描述搜图"));
    auto* panel = new QWidget;
    panel->setFixedSize(220, 80);
    auto* layout = new QVBoxLayout(panel);
    auto* confirm = new QPushButton(QStringLiteral("确定"));
    layout->addWidget(confirm);
    menu.addWidget(panel, false);

    QSignalSpy triggered(&menu, &QMenu::triggered);
    QSignalSpy confirmed(confirm, &QPushButton::clicked);
    // popup() returns at once, whereas exec() would wait in its own event loop and the clicks
    // below would never be sent.
    menu.popup(host.mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(confirmed.count(), 1);
    // A click on the panel's own background, away from its button.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
    // A key press the button does not accept travels up to its parents, and Return is the key
    // QMenu uses to activate its current entry. The panel has to keep it from reaching the menu as
    // an activation.
    QTest::keyClick(confirm, Qt::Key_Return);
    // Lets a close that was only queued take effect before the menu is checked for still being
    // open.
    QApplication::processEvents();
    EXPECT_TRUE(menu.isVisible());
    EXPECT_EQ(triggered.count(), 0);

    // An ordinary entry still triggers and closes the menu.
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(plain).center());
    // Polls, as the menu may need some turns of the event loop to disappear after the click.
    QTRY_VERIFY(!menu.isVisible());
    ASSERT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered.at(0).at(0).value<QAction*>(), plain);
}

// Reads the entries back in index order through the public accessors, so that a whole list can be
// compared in one check.
QStringList texts(const MultiSelectionComboBox& box)
{
    QStringList result;
    for (int i = 0; i < box.count(); ++i)
        result << box.itemText(i);
    return result;
}

TEST(MultiSelectionComboBoxTest, SelectionFollowsEntriesThroughAddAndRemove)
{
    MultiSelectionComboBox box;
    box.setPlaceholderText(QStringLiteral("请选择搜索范围"));
    box.addItems({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")});
    // Connected before the selection calls and the table below, so the final count of 0 covers
    // setSelectedIndexes, removeItem and addItem alike.
    QSignalSpy changed(&box, &MultiSelectionComboBox::selectedIndexesChanged);
    EXPECT_EQ(box.text(), QStringLiteral("请选择搜索范围"));

    box.setSelectedIndexes({3, 1, 1, 9, -1});
    // The input is cleaned up: the repeated 1 counts once, 9 and -1 do not exist among four
    // entries and are dropped, and the result is in ascending order.
    EXPECT_EQ(box.selectedIndexes(), (QList<int>{1, 3}));

    struct Row
    {
        const char* op;
        int arg;
        const char* items;     // comma-separated
        const char* selected;  // comma-separated
    };
    // The selection belongs to entries, not to positions. Removing A moves the selected B and D
    // from indexes 1 and 3 to 0 and 2; removing the unselected C makes them 0 and 1. Removing B
    // itself drops it from the selection, and index 7 is past the end and ignored.
    const Row rows[] = {
        {"remove", 0, "B,C,D", "B,D"},
        {"remove", 1, "B,D", "B,D"},
        {"add", 0, "B,D,E", "B,D"},
        {"remove", 0, "D,E", "D"},
        {"remove", 7, "D,E", "D"},
    };
    // Splitting an empty string gives a list with one empty entry, not an empty list, so each row
    // needs at least one item and one selected entry.
    const auto split = [](const char* list) { return QString::fromLatin1(list).split(QLatin1Char(',')); };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + std::to_string(row.arg));
        if (std::string(row.op) == "remove")
            box.removeItem(row.arg);
        else
            box.addItem(QStringLiteral("E"));
        EXPECT_EQ(texts(box), split(row.items));
        EXPECT_EQ(box.selectedTexts(), split(row.selected));
    }
    // D was selected at index 3 and has moved to index 0 through the three removals in front of
    // it.
    EXPECT_EQ(box.selectedIndexes(), (QList<int>{0}));
    EXPECT_EQ(changed.count(), 0);  // only user toggles are reported

    box.setDisplayMode(MultiSelectionDisplayMode::DELIMITER);
    // The given text becomes the label in the tooltip, followed by the selected entries; with D
    // alone there is nothing to separate.
    box.updateButtonText(QStringLiteral("搜索范围"));
    EXPECT_EQ(box.toolTip(), QStringLiteral("搜索范围: D"));
}

TEST(MultiSelectionComboBoxTest, ClickedComesBeforeTheListAndTogglesAreReported)
{
    QWidget host;
    host.resize(500, 400);
    // The host owns the box and deletes it, so there is no delete at the end.
    auto* box = new MultiSelectionComboBox(&host);
    box->setGeometry(10, 10, 300, 34);
    host.show();
    box->addItems({QStringLiteral("A"), QStringLiteral("B")});

    // Starts as true so that the check below also fails if the slot never runs.
    bool listOpenAtClick = true;
    // The box has to emit clicked before it builds its list. C is added in this slot, so the list
    // can show three entries only if it is filled afterwards.
    QObject::connect(box, &QPushButton::clicked, box, [&] {
        listOpenAtClick = box->popupMenu() != nullptr;
        box->addItem(QStringLiteral("C"));  // a refresh made on click shows in the list
    });
    QSignalSpy changed(box, &MultiSelectionComboBox::selectedIndexesChanged);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(listOpenAtClick);
    QTRY_VERIFY(box->popupMenu() && box->popupMenu()->isVisible());
    QListWidget* list = box->listWidget();
    // Fatal, since the list pointer is used right after this.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);

    // Entry 2 is ticked before entry 0. Each signal carries the complete selection, not just the
    // toggled entry, and in index order rather than click order: first {2}, then {0, 2}.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).value<QList<int>>(), (QList<int>{2}));
    EXPECT_EQ(changed.at(1).at(0).value<QList<int>>(), (QList<int>{0, 2}));
    EXPECT_TRUE(box->popupMenu()->isVisible());  // ticking keeps the list open
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);

    // A second click on the same entry unticks it, which leaves only 2.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(box->selectedIndexes(), (QList<int>{2}));
}

TEST(LineEditTest, ClearButtonFollowsModeAndText)
{
    LineEdit edit;
    edit.resize(300, 34);
    edit.show();
    // isHidden() reads the button's own flag, so the answer does not depend on whether its parents
    // are on screen.
    EXPECT_TRUE(edit.clearButton->isHidden());
    edit.setClearButtonEnabled(true);
    // The margin is reserved as soon as the mode is on, even while the button is hidden because
    // there is no text.
    EXPECT_EQ(edit.textMargins().right(), 28);
    EXPECT_TRUE(edit.clearButton->isHidden());  // no text yet
    edit.setText(QStringLiteral("戴着眼镜的猫"));
    EXPECT_FALSE(edit.clearButton->isHidden());

    // A start value other than the expected one tells a slot that never ran apart from one that
    // saw the field already cleared.
    QString textAtSignal = QStringLiteral("unset");
    QObject::connect(edit.clearButton, &QToolButton::clicked, &edit, [&] { textAtSignal = edit.text(); });
    QTest::mouseClick(edit.clearButton, Qt::LeftButton);
    EXPECT_EQ(textAtSignal, QString());  // cleared before the owner's slot runs
    EXPECT_TRUE(edit.clearButton->isHidden());

    edit.setClearButtonEnabled(false);
    EXPECT_EQ(edit.textMargins().right(), 0);
    // With the mode on, text brings the button up, as seen above; with it off, new text must leave
    // it hidden.
    edit.setText(QStringLiteral("x"));
    EXPECT_TRUE(edit.clearButton->isHidden());
}

TEST(RadialGaugeTest, EmptyRangeDrawsSafely)
{
    RadialGauge gauge;
    gauge.resize(150, 150);
    gauge.setTextVisible(true);
    gauge.setStrokeWidth(18);
    // An empty range would make the ratio 0 / 0, so it has to be reported as 0.0. The value 5 is
    // clamped to the only allowed one, 0, and grab() then runs the painting with that range.
    gauge.setRange(0, 0);
    gauge.setValue(5);
    EXPECT_EQ(gauge.value(), 0);
    EXPECT_DOUBLE_EQ(gauge.ratio(), 0.0);
    EXPECT_FALSE(gauge.grab().isNull());

    gauge.setRange(0, 1234);
    gauge.setValue(1000);
    EXPECT_EQ(gauge.value(), 1000);
    // 1000 of 1234 is about 0.81. The range starts at 0, so the ratio is simply value over
    // maximum.
    EXPECT_NEAR(gauge.ratio(), 1000.0 / 1234.0, 1e-9);
    gauge.setRange(0, 10);  // shrinking the range clamps the value
    EXPECT_EQ(gauge.value(), 10);
    EXPECT_FALSE(gauge.grab().isNull());
}

TEST(ViewsTest, RightClickSelectsRowOnlyWhenAsked)
{
    // The flag is set explicitly in both passes and on new widgets, so the test depends neither on
    // its default nor on a selection left from the other pass.
    for (bool select : {false, true}) {
        SCOPED_TRACE(select);
        GridTableWidget table;
        table.setColumnCount(2);
        table.setRowCount(3);
        for (int r = 0; r < 3; ++r)
            table.setItem(r, 0, new QTableWidgetItem(QString::number(r)));
        table.resize(300, 200);
        table.show();
        table.setSelectRightClickedRow(select);
        const QPoint point = table.visualItemRect(table.item(2, 0)).center();
        // Item views take mouse input on their viewport, and visualItemRect() gives viewport
        // coordinates, so the click has to go there and not to the table itself.
        QTest::mouseClick(table.viewport(), Qt::RightButton, {}, point);
        // isRowSelected needs every column of the row to be selected. With two columns, selecting
        // only the clicked cell would not pass.
        EXPECT_EQ(table.selectionModel()->isRowSelected(2, {}), select);

        ListWidget list;
        list.addItems({QStringLiteral("a"), QStringLiteral("b")});
        list.resize(200, 120);
        list.show();
        list.setSelectRightClickedRow(select);
        QTest::mouseClick(list.viewport(), Qt::RightButton, {}, list.visualItemRect(list.item(1)).center());
        EXPECT_EQ(list.item(1)->isSelected(), select);
    }
}

TEST(VideoWidgetTest, PlayBarHideTimerAndSkip)
{
    VideoWidget video;
    video.resize(800, 450);
    video.show();
    // The path is meant not to exist, so the calls below run on a player without usable media.
    video.setVideo(QUrl::fromLocalFile(QStringLiteral("/nonexistent/clip.mp4")));
    EXPECT_EQ(video.video().toLocalFile(), QStringLiteral("/nonexistent/clip.mp4"));
    video.play();
    video.pause();
    video.playBar->skipForward(5000);  // nothing loaded: must not crash
    video.playBar->skipBack(1000);
    // Going back 1000 ms from the start would land below zero; the position must not become
    // negative.
    EXPECT_GE(video.player()->position(), 0);

    // sendEvent delivers the event before it returns, so it can live on the stack and the result
    // can be checked directly, with no real pointer movement.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&video, &leave);
    EXPECT_FALSE(video.isHover);
    // Leaving starts the countdown of 3000 ms. Checking that the timer runs and how long it is set
    // for avoids waiting three seconds.
    EXPECT_TRUE(video.timer->isActive());
    EXPECT_EQ(video.timer->interval(), 3000);
    // Hiding the widget must not leave playback running; paused and stopped both pass.
    video.hide();
    EXPECT_NE(video.player()->playbackState(), QMediaPlayer::PlayingState);
}

}  // namespace

// The state is an optional: empty at first, then false or true. setChecked stores it without a
// signal, and only a mouse press both changes it and reports the change.
TEST(SwitchButtonnTest, StartsWithoutStateAndOnlyPressesEmit)
{
    // Declared before the switch so that it is destroyed after it; otherwise the parent would
    // delete a child that lives on the stack.
    QWidget parent;
    SwitchButtonn sw(&parent);
    EXPECT_EQ(sw.parentWidget(), &parent);
    EXPECT_FALSE(sw.state().has_value());
    EXPECT_EQ(sw.size(), QSize(50, 25));
    EXPECT_TRUE(sw.testAttribute(Qt::WA_TranslucentBackground));
    QSignalSpy spy(&sw, &SwitchButtonn::checkedChanged);
    sw.setChecked(false);
    EXPECT_EQ(sw.state(), std::optional<bool>(false));
    // Going from no state to false is a real change, yet it stays silent because it came from
    // code.
    EXPECT_EQ(spy.count(), 0);
    // A second switch is needed because the first already holds false; the flip from no state can
    // be seen only on one that was never set.
    SwitchButtonn fresh;
    QSignalSpy freshSpy(&fresh, &SwitchButtonn::checkedChanged);
    QTest::mouseClick(&fresh, Qt::RightButton);  // any button flips it: none becomes true
    ASSERT_EQ(freshSpy.count(), 1);
    EXPECT_TRUE(freshSpy.first().first().toBool());
    EXPECT_EQ(fresh.state(), std::optional<bool>(true));
    EXPECT_FALSE(fresh.grab().isNull());
}

TEST(SwitchButtonnTest, PaintsTrackKnobAndLabelFromItsHeight)
{
    // Colours at points of the drawing, for the two heights a form gives it.
    struct Probe {
        QPoint at;
        QRgb rgb;
    };
    struct Case {
        QSize size;
        bool on;
        std::vector<Probe> probes;
    };
    const QRgb purple = qRgb(0xa1, 0x0a, 0xff);
    const QRgb white = qRgb(0xff, 0xff, 0xff);
    const QRgb grey = qRgb(0x52, 0x55, 0x55);
    // At height 25 the knob is 25 - 6 = 19 wide, and when on it starts at 50 - 3 - 19 = 28, so
    // (37, 12) is near its centre. The same rule at height 30 gives a 24 wide knob starting at 23,
    // hence the white probe at (35, 15).
    const Case cases[] = {
        // on: knob (28, 3, 19, 19) at the right, track elsewhere
        {{50, 25}, true, {{{37, 12}, white}, {{4, 12}, purple}, {{25, 22}, purple}}},
        // off: knob (3, 3, 19, 19) filled like the track, outlined in grey
        {{50, 25}, false, {{{12, 12}, grey}, {{45, 12}, grey}}},
        {{50, 30}, true, {{{35, 15}, white}, {{4, 15}, purple}}},
        {{50, 30}, false, {{{15, 15}, grey}, {{45, 15}, grey}}},
    };
    for (const Case& c : cases) {
        SwitchButtonn sw;
        sw.setFixedSize(c.size);
        sw.setChecked(c.on);
        const QImage image = sw.grab().toImage();
        // Going through QColor drops the alpha on both sides, so these checks compare colour only;
        // transparency is checked separately at the corner.
        for (const Probe& probe : c.probes)
            EXPECT_EQ(QColor(image.pixel(probe.at)).rgb(), QColor(probe.rgb).rgb())
                << c.size.height() << (c.on ? " on" : " off") << " at " << probe.at.x() << "," << probe.at.y();
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "outside the rounded track the parent shows through";
        // The knob's grey outline when off.
        if (!c.on) {
            // The off knob has the same fill as the track, so only its outline tells it apart. It
            // starts at x = 3, and any red above the track's 0x52 there counts, which tolerates
            // smoothing.
            const QColor edge(image.pixel(3, c.size.height() / 2));
            EXPECT_GT(edge.red(), 0x52) << "grey outline at the knob's left edge";
        }
        // Some pixels of the label differ from the track on the side away from the knob.
        const QRect label = c.on ? QRect(c.size.height() / 3, 4, 12, c.size.height() - 8)
                                 : QRect(c.size.width() / 2, 4, 12, c.size.height() - 8);
        // Counts pixels that differ from the track colour. A low threshold is used instead of an
        // exact number because glyph shapes vary with the installed fonts.
        int marked = 0;
        for (int y = label.top(); y <= label.bottom(); ++y)
            for (int x = label.left(); x <= label.right(); ++x)
                marked += QColor(image.pixel(x, y)).rgb() != QColor(c.on ? purple : grey).rgb();
        EXPECT_GT(marked, 5) << "label drawn";
    }
}
