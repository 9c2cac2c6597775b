#include "app/main_window.h"

#include "fluent/theme.h"
#include "modules/db_manager/database_client.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/libs/log/logger.h"
#include "modules/forms/main_form.h"
#include "resources/resources_rc.h"

#include <QMouseEvent>
#include <QParallelAnimationGroup>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>()), logger(&::logger())
{
    // The form's icons and pictures resolve only while the bundle is registered.
    init_resources();
    // The window is dark by its own sheet; the kit's widgets in it (the
    // summary table and gauge, the buttons above the tree) take their colours
    // from the kit's theme, which is dark in this program. It must be so
    // before the first paint: the window is up before the summary page is
    // first filled, which sets it again.
    setTheme(Theme::DARK);
    ui->setupUi(this);
}

MainWindow::~MainWindow()
{
    // Windows opened from here without a parent would otherwise outlive the
    // main window and keep the process alive.
    for (const QPointer<QWidget>& window : std::as_const(owned_windows_))
        delete window.data();
}

void MainWindow::own_window(QWidget* window)
{
    if (!window)
        return;
    owned_windows_.removeIf([](const QPointer<QWidget>& w) { return w.isNull(); });
    if (!owned_windows_.contains(window))
        owned_windows_.append(window);
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    dragPos = event->globalPosition().toPoint();
    QMainWindow::mousePressEvent(event);
}
