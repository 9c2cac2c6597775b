// Pictures of every page of the main window's page stacks and of every page
// of the add-folder wizard, light and dark, for a person to look at:
// <build>/test_artifacts/main_<page>_<theme>_<width>x<height>.png and
// wizard_<index>_<page>_<theme>.png. The main window always wears the dark
// sheet that the chrome gives it; light and dark name the theme the widget
// kit was in before the window was built. The window switches the kit to
// dark before its first paint, so both pictures must show the kit dark.

#include "form_test_support.h"

#include "fluent/theme.h"
#include "modules/forms/add_folder_guide_form.h"
#include "modules/forms/dark_css.h"
#include "modules/forms/main_form.h"
#include "app/main_window.h"
#include "resources/resources_rc.h"

#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct ThemeCase {
    const char* name;
    Theme theme;
};
const ThemeCase kThemes[] = {{"light", Theme::LIGHT}, {"dark", Theme::DARK}};

class ThemeGuard
{
public:
    explicit ThemeGuard(Theme theme) { setTheme(theme); }
    ~ThemeGuard() { setTheme(Theme::LIGHT); }
};

}  // namespace

TEST(FormScreenshotsTest, MainWindowPagesAtBothScreenSizes)
{
    const QSize sizes[] = {{1280, 800}, {1920, 1080}};
    for (const ThemeCase& theme : kThemes) {
        ThemeGuard guard(theme.theme);
        MainWindow window;
        window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        for (const QSize& size : sizes) {
            window.resize(size);
            QTest::qWait(30);
            Ui_MainWindow& ui = *window.ui;
            for (int i = 0; i < ui.stackedWidget->count(); ++i) {
                QWidget* page = ui.stackedWidget->widget(i);
                ui.stackedWidget->setCurrentWidget(page);
                const int inner = page == ui.picture_tree ? ui.stackedWidget_3->count() : 1;
                for (int j = 0; j < inner; ++j) {
                    QString name = page->objectName();
                    if (page == ui.picture_tree) {
                        ui.stackedWidget_3->setCurrentIndex(j);
                        name += QLatin1Char('_') + ui.stackedWidget_3->currentWidget()->objectName();
                    }
                    QTest::qWait(10);
                    const QString shot = QStringLiteral("main_%1_%2_%3x%4")
                                             .arg(name, QLatin1String(theme.name))
                                             .arg(size.width())
                                             .arg(size.height());
                    const QString path = saveShot(window, shot);
                    ASSERT_FALSE(path.isEmpty()) << shot.toStdString();
                    EXPECT_EQ(QImage(path).size(), size) << shot.toStdString();
                }
            }
        }
    }
}

TEST(FormScreenshotsTest, WizardPages)
{
    init_resources();
    for (const ThemeCase& theme : kThemes) {
        ThemeGuard guard(theme.theme);
        QDialog dialog;
        Ui_AddFolderGuide ui;
        ui.setupUi(&dialog);
        dialog.setFixedSize(dialog.size());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        for (int i = 0; i < ui.stackedWidget->count(); ++i) {
            ui.stackedWidget->setCurrentIndex(i);
            QTest::qWait(10);
            const QString shot = QStringLiteral("wizard_%1_%2_%3")
                                     .arg(i)
                                     .arg(ui.stackedWidget->currentWidget()->objectName(), QLatin1String(theme.name));
            const QString path = saveShot(dialog, shot);
            ASSERT_FALSE(path.isEmpty()) << shot.toStdString();
            EXPECT_EQ(QImage(path).size(), QSize(1177, 735));
        }
    }
}
