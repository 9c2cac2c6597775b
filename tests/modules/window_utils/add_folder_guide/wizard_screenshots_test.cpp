// Pictures of every wizard page in the kit's dark and light theme, written
// to the build's test artifacts to be looked at.

#include "wizard_test_support.h"

#include "fluent/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStackedWidget>

namespace {

QString artifacts()
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QStringLiteral(".")) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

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
        for (int step = 0; step < 4; ++step) {
            w->setCurrentStep(step);
            QCoreApplication::processEvents();
            const QImage shot = w->grab().toImage();
            const QString path = QStringLiteral("%1/wizard_%2_%3.png")
                                     .arg(artifacts(), QString::number(step) + QLatin1Char('_') + QLatin1String(names[step]),
                                          theme == Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light"));
            ASSERT_TRUE(shot.save(path)) << path.toStdString();
            EXPECT_EQ(shot.size(), QSize(1177, 735));
        }
        w->close();
    }
    setTheme(Theme::DARK);
}
