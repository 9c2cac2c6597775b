// Pictures of every wizard page in the kit's dark and light theme, written
// to the build's test artifacts to be looked at, and what a person checks in
// them: the theme's ground, every text whole, the title bar, the step bar
// and the page apart, the page's own content there.

#include "wizard_test_support.h"

#include "screen_checks.h"

#include "fluent/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStackedWidget>

TEST_F(WizardTest, EveryPageInBothThemes)
{
    put_all_models();
    store("add_folder_setting", Json::parse(R"({"is_imageSearch": 1, "is_mainBody": 1, "is_face": 1, "is_ocr": 0,
        "is_color": 1, "face_model": 0, "ocr_model": 0,
        "mainBody_select": {"珠宝": 1, "服装": 1, "其他": 1}})"));
    const QString a = make_folder(QStringLiteral("照片/2023 旅行"));
    const QString b = make_folder(QStringLiteral("照片/<产品> & 样图"));
    for (Theme theme : {Theme::DARK, Theme::LIGHT}) {
        auto w = open();
        chooser_answers = {a, b};
        w->pushButton_add_folder->click();
        w->pushButton_add_folder->click();
        setTheme(theme);
        w->show();
        const char* names[] = {"reading", "subjects", "engines", "folders"};
        const bool dark = theme == Theme::DARK;
        for (int step = 0; step < 4; ++step) {
            w->setCurrentStep(step);
            QCoreApplication::processEvents();
            const QString name = QStringLiteral("wizard_%1_%2").arg(QString::number(step) + QLatin1Char('_') +
                                                                    QLatin1String(names[step]),
                                                                    dark ? QStringLiteral("dark") : QStringLiteral("light"));
            SCOPED_TRACE(name.toStdString());
            const QImage shot = screen::save_shot(*w, name);
            EXPECT_EQ(shot.size(), QSize(1177, 735));
            EXPECT_TRUE(screen::has_background(shot, dark, screen::area_in(*w->frame_2, *w))) << "the step bar's ground";
            EXPECT_TRUE(screen::texts_fit(*w));
            EXPECT_TRUE(screen::shown_apart(*w, {w->close_button, w->stepBar, w->stackedWidget, w->backButton, w->nextButton}));
            EXPECT_EQ(w->stackedWidget->currentIndex(), step);
            EXPECT_TRUE(screen::has_detail(shot, screen::area_in(*w->stackedWidget->currentWidget(), *w)));
        }
        EXPECT_EQ(w->ListWidget_folder_list->count(), 2) << "the folders chosen are listed";
        w->close();
    }
    setTheme(Theme::DARK);
}
