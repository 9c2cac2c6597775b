// The wizard's dialog and steps: the options record at opening, the stored
// step, the step bar with Next and Back, the countdown and the notices.

#include "wizard_test_support.h"

#include "fluent/info_bar.h"
#include "fluent/step_progress_bar.h"
#include "modules/window_utils/add_folder_guide/app_card.h"
#include "fluent/inputs.h"
#include "modules/window_utils/add_folder_guide/setting_interface.h"

#include <QTimer>

#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using add_folder::categories;

// With no step and no options stored, opening alone must write the complete default record to
// disk.
TEST_F(WizardTest, FirstOpeningStoresTheDefaultsAndCountsDownOnTheReadingPage)
{
    put_all_models();
    auto w = open();
    const Json stored = on_disk()["add_folder_setting"];
    EXPECT_EQ(stored, add_folder::default_setting());
    // One flag for each of the 17 categories, and of those checked here "其他" starts at 1 and "珠宝"
    // at 0.
    EXPECT_EQ(stored["mainBody_select"].size(), 17u);
    EXPECT_EQ(stored["mainBody_select"]["其他"], 1);
    EXPECT_EQ(stored["mainBody_select"]["珠宝"], 0);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("图像识别设置"));
    EXPECT_EQ(w->size(), QSize(1177, 735));
    EXPECT_EQ(w->stepBar->currentStep(), 0);
    EXPECT_EQ(w->stackedWidget->currentIndex(), 0);
    EXPECT_FALSE(w->nextButton->isEnabled());
    EXPECT_EQ(w->nextButton->text(), QStringLiteral("下一步(5)"));

    // One tick a second: 5 at 0 s and 1 s, then 4, 3, 2, then enabled.
    const QStringList shown = {QStringLiteral("下一步(5)"), QStringLiteral("下一步(4)"), QStringLiteral("下一步(3)"),
                               QStringLiteral("下一步(2)")};
    // Calls the timer's slot by hand instead of waiting. No event loop runs between the calls, so
    // the real timer cannot slip in a tick of its own. The first call still shows 5, which is why
    // four calls end at 2.
    for (const QString& text : shown) {
        w->enable_yes_button();
        EXPECT_EQ(w->nextButton->text(), text);
        EXPECT_FALSE(w->nextButton->isEnabled());
    }
    // The fifth call ends the countdown: the number goes, the button is enabled and the timer
    // stops. The text never shows 1.
    w->enable_yes_button();
    EXPECT_EQ(w->nextButton->text(), QStringLiteral("下一步"));
    EXPECT_TRUE(w->nextButton->isEnabled());
    EXPECT_FALSE(w->_timer->isActive());
}

TEST_F(WizardTest, CountdownRunsOnItsTimerAndRestartsWithOneTimer)
{
    put_all_models();
    auto w = open();
    // A `QPointer` turns null when its object is deleted, so it can tell below whether the first
    // timer is really gone.
    QPointer<QTimer> first = w->_timer;
    w->setCurrentStep(1);
    w->setCurrentStep(0);  // entering step 0 again starts over
    // The old timer is released with `deleteLater`; without this line it would still exist at the
    // next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());  // the earlier countdown's timer is gone
    ASSERT_TRUE(w->_timer);
    EXPECT_NE(w->_timer.data(), first.data());
    EXPECT_EQ(w->_count, 5);
    // Shortens the tick from a second to 10 ms, so the five ticks take about 50 ms, far below the
    // limit of 3000.
    w->_timer->setInterval(10);
    QTRY_VERIFY_WITH_TIMEOUT(w->nextButton->isEnabled(), 3000);
    EXPECT_EQ(w->nextButton->text(), QStringLiteral("下一步"));
    int running = 0;
    // The window may own other timers, so the countdown's is told apart by the 10 ms interval set
    // above. One still running would mean that the countdown did not stop.
    for (QTimer* t : w->findChildren<QTimer*>())
        if (t->isActive() && t->interval() == 10)
            ++running;
    EXPECT_EQ(running, 0);
}

// An older record gains the keys it lacks; its own values stay. A stored
// step 3 opens the folder page with the engine page already built.
TEST_F(WizardTest, OldRecordWithStepThreeOpensCompleteAtTheFolderPage)
{
    put_all_models();
    store("CurrentStep", 3);
    // The record lacks most keys and holds a category that the table does not know. Both entries
    // have to be stored before `open`, because the wizard reads them as it is built.
    store("add_folder_setting", Json::parse(R"({"is_face": 1, "mainBody_select": {"珠宝": 1, "旧类别": 1}})"));
    auto w = open();
    const Json stored = on_disk()["add_folder_setting"];
    EXPECT_EQ(stored["is_face"], 1);
    EXPECT_EQ(stored["is_imageSearch"], 1);
    EXPECT_EQ(stored["is_ocr"], 0);
    EXPECT_EQ(stored["mainBody_select"]["珠宝"], 1);
    EXPECT_EQ(stored["mainBody_select"]["旧类别"], 1);
    EXPECT_EQ(stored["mainBody_select"]["其他"], 1);
    // The 17 categories of the table plus the unknown one. Filling up the record adds what is
    // missing and removes nothing.
    EXPECT_EQ(stored["mainBody_select"].size(), 18u);
    EXPECT_EQ(w->stepBar->currentStep(), 3);
    EXPECT_EQ(w->stackedWidget->currentIndex(), 3);
    ASSERT_NE(w->setting_interface, nullptr);
    // Cards come from the fixed table only.
    EXPECT_EQ(w->checkboxes.size(), 17);
    EXPECT_FALSE(w->checkboxes.contains(QStringLiteral("旧类别")));
    EXPECT_TRUE(w->checkboxes.value(QStringLiteral("珠宝"))->checkBox->isChecked());
}

// A stored value that is no whole number counts as step 0 and is not converted: "2" does not
// become 2, nor 1.5 become 1. A whole number outside the steps leaves the bar with no step (-1)
// and the folder page on top.
TEST_F(WizardTest, StoredStepTable)
{
    put_all_models();
    struct Row {
        const char* what;
        Json step;
        int bar;
        int page;
        bool countdown;
    } rows[] = {
        {"after a start", 2, 2, 2, false},
        {"never started", 0, 0, 0, true},
        {"text", "2", 0, 0, true},
        {"fraction", 1.5, 0, 0, true},
        {"null", nullptr, 0, 0, true},
        {"above the steps", 7, -1, 3, false},
        {"below the steps", -4, -1, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        store("CurrentStep", row.step);
        auto w = open();
        EXPECT_EQ(w->stepBar->currentStep(), row.bar);
        EXPECT_EQ(w->stackedWidget->currentIndex(), row.page);
        // The countdown is read from the button: Next is disabled on opening just when the reading
        // page starts counting.
        EXPECT_EQ(!w->nextButton->isEnabled(), row.countdown);
        if (row.bar == -1) {
            // `click()` does nothing on a disabled button, so this also needs the countdown not to
            // be running in these rows. Next adds one to the bar's step: -1 + 1 = 0.
            w->nextButton->click();  // Next from no step selects step 0
            EXPECT_EQ(w->stepBar->currentStep(), 0);
            EXPECT_EQ(w->stackedWidget->currentIndex(), 0);
        }
    }
}

TEST_F(WizardTest, NextAndBackMoveThroughTheStepsWithTheirRefreshes)
{
    put_all_models();
    // Starting at step 2 avoids the reading page's countdown. The test calls the slots directly,
    // so they move the wizard whether or not the buttons are enabled.
    store("CurrentStep", 2);
    auto w = open();
    w->onBackButtonClicked();
    EXPECT_EQ(w->stepBar->currentStep(), 1);
    EXPECT_EQ(w->stackedWidget->currentIndex(), 1);
    w->onNextButtonClicked();
    w->onNextButtonClicked();
    EXPECT_EQ(w->stepBar->currentStep(), 3);
    w->onNextButtonClicked();  // nothing after the last step
    EXPECT_EQ(w->stepBar->currentStep(), 3);
    w->stepBar->setCurrentStep(3);  // a click on the current step does nothing
    EXPECT_EQ(w->stackedWidget->currentIndex(), 3);
    // 3 to 2, 1 and then 0.
    for (int i = 0; i < 3; ++i)
        w->onBackButtonClicked();
    EXPECT_EQ(w->stepBar->currentStep(), 0);
    w->onBackButtonClicked();  // back from step 0: no step, the page stays
    EXPECT_EQ(w->stepBar->currentStep(), -1);
    EXPECT_EQ(w->stackedWidget->currentIndex(), 0);
    // The bar's items select their step.
    emit w->stepBar->items().at(2)->clicked(2);
    EXPECT_EQ(w->stackedWidget->currentIndex(), 2);
}

TEST_F(WizardTest, NoticesShowByStateAndTheWindowDragsWithTheLeftButton)
{
    put_all_models();
    auto w = open();
    const int before = count_children<InfoBar>(w.get());
    // A state that the method does not know shows nothing and raises no error.
    w->show_tooltip(QStringLiteral("other"), QStringLiteral("提示"), QStringLiteral("x"));
    EXPECT_EQ(count_children<InfoBar>(w.get()), before);
    w->show_tooltip(QStringLiteral("warning"), QStringLiteral("提示"), QStringLiteral("x"));
    EXPECT_EQ(count_children<InfoBar>(w.get()), before + 1);

    w->move(100, 100);
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(110, 110), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w.get(), &right);
    EXPECT_FALSE(w->m_flag);
    // The press is at (110, 110) on the screen with the window at (100, 100), so the drag has to
    // keep an offset of (10, 10).
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(110, 110), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w.get(), &press);
    // As in Qt's own move events, no button caused the event, and the left one is given as held.
    QMouseEvent moveEvent(QEvent::MouseMove, QPointF(40, 30), QPointF(140, 130), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(w.get(), &moveEvent);
    // The pointer's screen position less the offset: 140 - 10 = 130 and 130 - 10 = 120.
    EXPECT_EQ(w->pos(), QPoint(130, 120));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(40, 30), QPointF(140, 130), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w.get(), &release);
    EXPECT_FALSE(w->m_flag);
}

TEST_F(WizardTest, CloseButtonWritesAndEmitsNothing)
{
    put_all_models();
    auto w = open();
    const Json before = on_disk();
    bool emitted = false;
    QObject::connect(w.get(), &addFolderGuide::add_folder_signal, [&] { emitted = true; });
    w->close_button->click();
    EXPECT_FALSE(emitted);
    // The step may not have been stored at all. The null default makes a key missing on both sides
    // compare equal, while a step written by closing would differ.
    EXPECT_EQ(on_disk().value("CurrentStep", Json()), before.value("CurrentStep", Json()));
}
