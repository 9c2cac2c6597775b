// Pictures of the settings window (top and the folder section, kit theme
// dark and light) and of the move window, for looking at.

#include "relocation_fixture.h"

#include "fluent/theme.h"
#include "modules/window_utils/settings_window/process_window_move.h"
#include "modules/window_utils/settings_window/window_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QProgressBar>

namespace {
QString artifacts()
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QStringLiteral(".")) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    return dir;
}
} // namespace

TEST_F(RelocationTest, SettingsWindowPictures)
{
    make_library();
    for (Theme theme : {Theme::DARK, Theme::LIGHT}) {
        setTheme(theme);
        const QString suffix = theme == Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light");
        SettingsWindow w;
        w.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.grab().toImage().save(artifacts() + QStringLiteral("/settings_top_") + suffix + QStringLiteral(".png")));
        for (int row : {2, 4}) {
            QListWidgetItem* item = w.listWidget->item(row);
            w.listWidget->setCurrentItem(item);
            emit w.listWidget->itemClicked(item);
            QCoreApplication::processEvents();
            EXPECT_TRUE(w.grab().toImage().save(artifacts() + QStringLiteral("/settings_section%1_").arg(row) + suffix +
                                                QStringLiteral(".png")));
        }
        w.close();
    }
    setTheme(Theme::DARK);
    relocation::Plan plan;
    ASSERT_EQ(relocation::prepare(stored_folders(), work.file(QStringLiteral("n")), &plan), QString());
    ProcessWindowMove window(plan);
    window.setWindowTitle(QStringLiteral("文件搬运中..."));
    window.update_value(40, 100);
    window.QDialog::show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.grab().toImage().save(artifacts() + QStringLiteral("/settings_move_window.png")));
    window.hide();
}
