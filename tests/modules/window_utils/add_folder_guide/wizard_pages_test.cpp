// The subject-category page, the engine page with its cards, and the model
// downloads that the engines ask for.

#include "wizard_test_support.h"

#include "fluent/info_bar.h"
#include "fluent/inputs.h"
#include "fluent/switch_button.h"
#include "modules/window_utils/add_folder_guide/app_card.h"
#include "modules/window_utils/add_folder_guide/setting_card.h"
#include "modules/window_utils/add_folder_guide/setting_interface.h"

#include <QLabel>
#include <QMouseEvent>
#include <QTest>

namespace {

// Builds the press by hand and sends it straight to `w`, so the event reaches that widget wherever
// it lies, even on a page that is not on top. `sendEvent` returns after the handlers have run,
// which lets the caller check the result on the next line. No release follows: whatever reacts
// here reacts to the press alone.
void press(QWidget* w, Qt::MouseButton button)
{
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), button, button,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// Both levels must exist in what is passed in. Opening a wizard sees to that, since it writes the
// default record to disk when there is none.
Json select_of(const Json& settings)
{
    return settings["add_folder_setting"]["mainBody_select"];
}

} // namespace

// No step is stored, so the wizard opens on the reading page. The subject cards exist by then all
// the same, and the test works them without going to their page.
TEST_F(WizardTest, CategoryCardsFollowTheTableAndStoreEachChange)
{
    put_all_models();
    auto w = open();
    ASSERT_EQ(w->checkboxes.size(), 17);
    const auto& table = add_folder::categories();
    EXPECT_EQ(w->flowLayout->count(), 17);
    for (int i = 0; i < 17; ++i) {
        // The layout is walked by position, so this checks the order of the cards against the
        // table as well as their number.
        auto* card = qobject_cast<AppCard*>(w->flowLayout->itemAt(i)->widget());
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->title, QString::fromUtf8(table[i].name));
        // The cards sit three to a row: (1177 - 100) / 3 = 359 exactly, from the window's width of
        // 1177.
        EXPECT_EQ(card->width(), (1177 - 100) / 3);
        EXPECT_EQ(card->height(), 63);
    }
    AppCard* other = w->checkboxes.value(QStringLiteral("其他"));
    EXPECT_TRUE(other->checkBox->isChecked());
    EXPECT_EQ(other->hBoxLayout->contentsMargins(), QMargins(20, 5, 11, 5));
    EXPECT_EQ(w->checkboxes.value(QStringLiteral("鞋子"))->hBoxLayout->contentsMargins(), QMargins(20, 11, 11, 11));

    AppCard* shoes = w->checkboxes.value(QStringLiteral("鞋子"));
    QList<int> signal_values;
    // Records the value of each change of this one card, so that the last check can count its
    // changes.
    QObject::connect(shoes, &AppCard::CheckBox_signal, [&](const QString&, int v) { signal_values << v; });
    press(shoes, Qt::RightButton);
    press(shoes, Qt::MiddleButton);
    EXPECT_FALSE(shoes->checkBox->isChecked());
    // A left press toggles the box, while the right and middle presses before it must leave it
    // alone.
    press(shoes, Qt::LeftButton);
    EXPECT_TRUE(shoes->checkBox->isChecked());
    // Read back from disk rather than from the wizard: the press alone has to reach settings.json,
    // with no Next or close in between. The other category's flag must survive that write.
    Json sel = select_of(on_disk());
    EXPECT_EQ(sel["鞋子"], 1);
    EXPECT_EQ(sel["其他"], 1);
    // Every category may be cleared.
    for (AppCard* card : w->checkboxes)
        card->checkBox->setChecked(false);
    sel = select_of(on_disk());
    for (const auto& c : table)
        EXPECT_EQ(sel[c.name], 0) << c.name;
    // One 1 from the left press and one 0 from the clearing loop. A reaction to the right or
    // middle press would have added values here.
    EXPECT_EQ(signal_values, QList<int>({1, 0}));
}

TEST_F(WizardTest, SubjectSwitchShowsOrHidesTheCardsAndKeepsTheFlags)
{
    put_all_models();
    auto w = open();
    w->show();
    EXPECT_TRUE(w->SwitchButton_mainBody->isChecked());
    EXPECT_EQ(w->label_mainBody->text(), QStringLiteral("启动主体识别"));
    w->SwitchButton_mainBody->setChecked(false);
    // `isHidden` tells whether the widget itself was hidden. `isVisible` would be no use here,
    // because the wizard stands on the reading page and the subject page is not shown at all.
    EXPECT_TRUE(w->frame_mainBody->isHidden());
    EXPECT_FALSE(w->label_mainBody_tips->isHidden());
    EXPECT_EQ(w->label_mainBody->text(), QStringLiteral("已关闭主体识别"));
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_mainBody"], 0);
    // The switch writes its own flag and leaves the chosen categories stored, so turning it on
    // again finds the old choice.
    EXPECT_EQ(select_of(on_disk())["其他"], 1);

    // Stored off: the next wizard opens with the cards hidden.
    auto again = open();
    EXPECT_FALSE(again->SwitchButton_mainBody->isChecked());
    EXPECT_TRUE(again->frame_mainBody->isHidden());
}

TEST_F(WizardTest, PictureSearchOffDisablesTheSubjectPage)
{
    put_all_models();
    store("CurrentStep", 2);
    auto w = open();
    // The card belongs to the engine page but can be worked from any step. The test relies on that
    // below, when it switches the card while the subject page is current.
    ImageSearchSettingCard* card = w->setting_interface->image_search_card;
    card->SwitchButton_imageSearch->setChecked(false);
    EXPECT_FALSE(card->isExpand());
    EXPECT_FALSE(card->mainBodyWidget->isEnabled());
    EXPECT_FALSE(card->mainBodySwitchWidget->isEnabled());
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_imageSearch"], 0);
    // Notices are counted as children of the window, and earlier actions may have left some. The
    // test therefore compares with a count taken just before the step back.
    const int bars = count_children<InfoBar>(w.get());
    w->onBackButtonClicked();
    // Entering the subject page reads the stored flag: with picture search off, the page is
    // disabled and one notice tells why.
    EXPECT_FALSE(w->frame_6->isEnabled());
    EXPECT_EQ(count_children<InfoBar>(w.get()), bars + 1);
    // The card itself follows at once. The subject page stays disabled until it is entered again,
    // hence the round trip through Next and Back.
    card->SwitchButton_imageSearch->setChecked(true);
    EXPECT_TRUE(card->isExpand());
    EXPECT_TRUE(card->mainBodyWidget->isEnabled());  // is_mainBody is still 1
    w->onNextButtonClicked();                         // step 1 -> refreshes the card
    w->onBackButtonClicked();                         // step 2 -> refreshes this page
    EXPECT_TRUE(w->frame_6->isEnabled());
}

// Neither page updates the other directly. Each writes its changes to settings.json at once and
// reads the record again when the wizard enters it.
TEST_F(WizardTest, TheTwoPagesStayInStepThroughTheStoredRecord)
{
    put_all_models();
    store("CurrentStep", 1);
    auto w = open();
    ImageSearchSettingCard* card = w->setting_interface->image_search_card;
    ASSERT_EQ(card->checkboxes_confirm.size(), 17);
    EXPECT_EQ(card->grid_layout->itemAtPosition(0, 0)->widget()->objectName(), QStringLiteral("珠宝"));
    // The 17 boxes fill rows of three in table order: the last has index 16 = 5 * 3 + 1, so it
    // lies at row 5, column 1.
    EXPECT_EQ(card->grid_layout->itemAtPosition(5, 1)->widget()->objectName(), QStringLiteral("其他"));
    w->checkboxes.value(QStringLiteral("家具"))->checkBox->setChecked(true);
    w->SwitchButton_mainBody->setChecked(false);
    // Already stored but not yet read by the card, so the old state shows until Next refreshes it.
    EXPECT_FALSE(card->checkboxes_confirm.value(QStringLiteral("家具"))->isChecked());
    w->onNextButtonClicked();  // step 1 refreshes the engine page's card
    EXPECT_TRUE(card->checkboxes_confirm.value(QStringLiteral("家具"))->isChecked());
    EXPECT_FALSE(card->SwitchButton_mainBody->isChecked());
    EXPECT_FALSE(card->mainBodyWidget->isEnabled());
    // And back: a box unchecked on the card reaches the subject page.
    card->checkboxes_confirm.value(QStringLiteral("其他"))->setChecked(false);
    EXPECT_EQ(select_of(on_disk())["其他"], 0);
    w->onBackButtonClicked();
    EXPECT_FALSE(w->checkboxes.value(QStringLiteral("其他"))->checkBox->isChecked());
}

TEST_F(WizardTest, SwitchCardsStoreTheirFlagsAndFetchMissingModels)
{
    // "FaceRec.onnx" is left out on purpose, so that the face switch has something to fetch. The
    // text models are absent as well, which the text-recognition check below depends on.
    put_models({QStringLiteral("img_model.onnx"), QStringLiteral("img2_model.onnx"), QStringLiteral("txt_model.onnx")});
    put_face_detector();
    store("CurrentStep", 2);
    auto w = open();
    ASSERT_TRUE(downloads.empty());  // the picture models are all there
    SettingInterface* page = w->setting_interface;
    EXPECT_FALSE(page->face_card->isChecked());
    EXPECT_EQ(page->face_card->switchButton->text(), QStringLiteral("关"));

    // Colour search needs no model file: the flag is stored and no dialog opens.
    page->color_card->switchButton->setChecked(true);
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_color"], 1);
    EXPECT_TRUE(downloads.empty());

    // The text-recognition models ship with the program: nothing to fetch,
    // although the model folder holds neither "det.onnx" nor "rec.onnx".
    page->ocr_card->switchButton->setChecked(true);
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_ocr"], 1);
    EXPECT_TRUE(downloads.empty());

    page->face_card->switchButton->setChecked(true);
    // An assertion, since `back()` on an empty vector would be undefined.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads.back()->title, QStringLiteral("人脸识别"));
    EXPECT_EQ(downloads.back()->names, QStringList{QStringLiteral("FaceRec.onnx")});
    ASSERT_EQ(downloads.back()->urls.size(), 1);
    // Only the end of the address is compared, because the host in front comes from the
    // environment variable set by the fixture.
    EXPECT_TRUE(downloads.back()->urls[0].endsWith(QStringLiteral("/models/oriventa/face_model/resolve/master/FaceRec.onnx")));
    EXPECT_EQ(downloads.back()->windowModality(), Qt::ApplicationModal);
    const int bars = count_children<InfoBar>(w.get());
    // Plays the end of a successful download; the wizard answers it with one notice.
    emit downloads.back()->download_success();
    EXPECT_EQ(count_children<InfoBar>(w.get()), bars + 1);

    page->face_card->switchButton->setChecked(false);
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_face"], 0);
    page->face_card->switchButton->setChecked(true);
    // The replaced dialog is released with `deleteLater`, and no event loop runs here to carry
    // that out. Once the pending deletion is sent, the dialog's `destroyed` handler takes it out
    // of `downloads`, which goes from two entries to one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(downloads.size(), 1u);  // the first dialog was replaced
    page->face_card->switchButton->setChecked(false);
    put_models({QStringLiteral("FaceRec.onnx")});
    // Kept to compare by address: a newly opened dialog would be pushed behind it and become
    // `back()`.
    FakeDownloadDialog* face = downloads.back();
    page->face_card->switchButton->setChecked(true);
    EXPECT_EQ(downloads.back(), face);  // present now: nothing opens
    EXPECT_EQ(on_disk()["add_folder_setting"]["is_face"], 1);
}

// Opening at the engine step is enough to start the fetch, with no switch touched. One dialog
// covers all the missing picture models.
TEST_F(WizardTest, MissingPictureModelsAreFetchedOnTheWayToTheEngines)
{
    put_models({QStringLiteral("img_model.onnx")});
    // A folder or an empty file of a model's name is no model.
    QDir().mkpath(work.file(QStringLiteral("model/txt_model.onnx")));
    work.write(QStringLiteral("model/img2_model.onnx"), QByteArray());
    store("CurrentStep", 2);
    auto w = open();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads.back()->title, QString());
    // Two of the three: "img_model.onnx" has content and is not asked for, while the empty file
    // and the folder count as missing.
    ASSERT_EQ(downloads.back()->urls.size(), 2);
    EXPECT_TRUE(downloads.back()->urls[0].endsWith(QStringLiteral("/models/oriventa/c_model/resolve/master/img2_model.onnx")));
    EXPECT_TRUE(downloads.back()->urls[1].endsWith(QStringLiteral("txt_model.onnx")));
}
