#include "modules/forms/main_window.h"

#include "resources/resources_rc.h"
#include "ui_main.h"

#include <QMouseEvent>
#include <QParallelAnimationGroup>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    // The form's icons and pictures resolve only while the bundle is registered.
    init_resources();
    ui->setupUi(this);
}

MainWindow::~MainWindow() = default;

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    dragPos = event->globalPosition().toPoint();
    QMainWindow::mousePressEvent(event);
}
