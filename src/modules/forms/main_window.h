#pragma once
// The main window as far as its form and the window chrome need it: it builds
// the main form (Ui_MainWindow) on itself and carries the members that the
// chrome's functions (UIFunctions) create and read. Start-up, the controller
// and the window events extend it later.

#include <QMainWindow>
#include <QPoint>

#include <memory>

class Ui_MainWindow;
class CustomGrip;
class QGraphicsDropShadowEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QSizeGrip;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The form; every widget of the window is reached through it by object name.
    std::unique_ptr<Ui_MainWindow> ui;

    // Global pointer position of the last mouse press on the window; the
    // title-bar drag moves the window by the distance from it.
    QPoint dragPos;

    // Created by UIFunctions::uiDefinitions; owned by the window through Qt.
    CustomGrip* left_grip = nullptr;
    CustomGrip* right_grip = nullptr;
    CustomGrip* top_grip = nullptr;
    CustomGrip* bottom_grip = nullptr;
    QGraphicsDropShadowEffect* shadow = nullptr;
    QSizeGrip* sizegrip = nullptr;

    // The side-box animation of the latest toggle (UIFunctions::start_box_animation).
    // The group owns both animations; a new toggle replaces all three.
    QPropertyAnimation* left_box = nullptr;
    QPropertyAnimation* right_box = nullptr;
    std::unique_ptr<QParallelAnimationGroup> group;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
