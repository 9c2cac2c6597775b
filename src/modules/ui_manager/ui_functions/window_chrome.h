#pragma once
// The window chrome of the frameless main window. Every function takes the
// main window and reaches its widgets through the window's form (`ui`).
//
// uiDefinitions() runs once while the window is built (after setupUi, before
// the first show): it makes the title widgets drag and double-click the
// window, lays the edge grips and the size grip, puts the shadow on the
// background frame and wires the minimise, maximise/restore and close
// buttons. theme() applies the dark style sheet; resize_grips() follows
// every resize of the window. The side boxes open to 240 pixels and shut to
// 0 in one 500 ms animation that always shuts the other box.

#include <QString>

class MainWindow;

// True while the chrome holds the window maximised. maximize_restore() and
// setStatus() write it, and follow_window_state() brings it (and the look)
// in line when the window's state changed some other way (the tray, the
// window manager).
extern bool GLOBAL_STATE;

class UIFunctions
{
public:
    UIFunctions() = delete;

    static void uiDefinitions(MainWindow& window);
    static void maximize_restore(MainWindow& window);
    static bool returStatus(MainWindow& window);
    static void setStatus(MainWindow& window, bool status);
    // The maximised flag and look follow the window's real state.
    static void follow_window_state(MainWindow& window);
    static void resize_grips(MainWindow& window);
    static void theme(MainWindow& window, bool useCustomTheme);

    static void toggleRightBox(MainWindow& window, bool enable);
    static void toggleLeftBox(MainWindow& window, bool enable);
    // direction: "left" or "right"; the widths are the boxes' current ones.
    static void start_box_animation(MainWindow& window, int left_box_width, int right_box_width,
                                    const QString& direction);

    static QString selectMenu(const QString& getStyle);
    static QString deselectMenu(const QString& getStyle);
    // Strips the selection text from every push button below the title bar's
    // `leftBox` except the one named `widget`.
    static void resetStyle(MainWindow& window, const QString& widget);
};
