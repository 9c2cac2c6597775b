#include "widgets_fixture.h"

#include "app/main_window.h"
#include "fluent/switch_buttonn.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/search_widgets/picture_search_settings.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTest>

namespace {

class PictureSearchAnchorTest : public WidgetsTest
{
};

}  // namespace

TEST_F(PictureSearchAnchorTest, PopupChoiceIsMirroredOntoTheMainWindow)
{
    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    GetPictureSearchSettings anchor(&window, ui.title_tool);
    QSignalSpy switched(ui.switch_button, &SwitchButtonn::checkedChanged);

    struct Case {
        QVariantList reported;
        const char* caption;
        bool on;
    };
    const Case cases[] = {
        {{1, QStringLiteral("服装")}, "图片局部搜索：服装", true},
        {{false, QStringLiteral("服装")}, "已关闭局部搜索", false},
        {{true, QStringLiteral("人脸")}, "图片局部搜索：人脸", true},
        {{0, QStringLiteral("ignored")}, "已关闭局部搜索", false},
    };
    for (const Case& c : cases) {
        anchor.onChanged_camera_mainBody_result(c.reported);
        EXPECT_EQ(ui.TransparentDropDownPushButton_mainBody->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(ui.TransparentDropDownPushButton_mainBody->isEnabled(), c.on);
        EXPECT_EQ(ui.switch_button->isChecked(), c.on);
    }
    EXPECT_EQ(switched.count(), 0) << "mirroring starts no change handler";
    anchor.onChanged_camera_mainBody_result({true});  // short list: ignored
    EXPECT_FALSE(ui.switch_button->isChecked());
}

TEST_F(PictureSearchAnchorTest, FocusWithoutPopupDoesNothing)
{
    MainWindow window;
    GetPictureSearchSettings anchor(&window, window.ui->title_tool);
    anchor.focus_dialog();
    EXPECT_TRUE(anchor.dialog.isNull());
}
