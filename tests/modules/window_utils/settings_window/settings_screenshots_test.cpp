// Pictures of the settings window (top and the folder section, kit theme
// dark and light) and of the move window, for looking at.

#include "relocation_fixture.h"
#include "screen_checks.h"

#include "fluent/theme.h"
#include "modules/window_utils/settings_window/process_window_move.h"
#include "modules/window_utils/settings_window/window_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollArea>

namespace {

// True when `widget` lies whole inside the scroll area's view.
bool in_view(const QScrollArea& area, const QWidget& widget)
{
    const QRect at(widget.mapTo(area.viewport(), QPoint(0, 0)), widget.size());
    return area.viewport()->rect().contains(at);
}

} // namespace

// The settings window keeps its own dark ground in either kit theme, every
// text whole; a section chosen in the list comes into view with its title.
// The move window follows the kit's theme.
TEST_F(RelocationTest, SettingsWindowPictures)
{
    make_library();
    for (Theme theme : {Theme::DARK, Theme::LIGHT}) {
        setTheme(theme);
        const QString suffix = theme == Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(suffix.toStdString());
        SettingsWindow w;
        w.show();
        QCoreApplication::processEvents();
        const QImage top = screen::save_shot(w, QStringLiteral("settings_top_") + suffix);
        EXPECT_TRUE(screen::has_background(top, true));
        EXPECT_TRUE(screen::texts_fit(w));
        EXPECT_TRUE(screen::shown_apart(w, {w.listWidget, w.scrollArea}));
        EXPECT_TRUE(in_view(*w.scrollArea, *w.titleLabel2));
        const std::pair<int, const QWidget*> sections[] = {{2, w.titleLabel5}, {4, w.titleLabel3}};
        for (const auto& [row, title] : sections) {
            QListWidgetItem* item = w.listWidget->item(row);
            w.listWidget->setCurrentItem(item);
            emit w.listWidget->itemClicked(item);
            QCoreApplication::processEvents();
            const QImage shot = screen::save_shot(w, QStringLiteral("settings_section%1_").arg(row) + suffix);
            EXPECT_TRUE(screen::has_background(shot, true, screen::area_in(*w.scrollArea, w)));
            EXPECT_TRUE(in_view(*w.scrollArea, *title)) << "section " << row;
            EXPECT_FALSE(in_view(*w.scrollArea, *w.titleLabel2)) << "section " << row << " scrolled the view";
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
    const QImage shot = screen::save_shot(window, QStringLiteral("settings_move_window"));
    EXPECT_TRUE(screen::has_background(shot, true));
    EXPECT_TRUE(screen::shown_apart(window, {window.progressBar}));
    EXPECT_EQ(window.progressBar->value(), 40);
    window.hide();
}
