/*
 * Gives the main window its own title bar behaviour, edge grips, shadow, maximised look and
 * sliding side boxes. uiDefinitions() sets up the pieces that the others rely on: an event filter
 * on the title widgets and the window buttons both lead to maximize_restore(), and resize_grips()
 * places the grips made there. The maximised state lives in GLOBAL_STATE, which maximize_restore()
 * acts on and follow_window_state() corrects from the real window; both then apply the same look.
 * The side boxes share one animation routine, which decides from their current widths what opens
 * and what shuts.
 */
#include "modules/ui_manager/ui_functions/window_chrome.h"

#include "modules/app_settings/app_settings.h"
#include "modules/forms/dark_css.h"
#include "app/main_window.h"
#include "modules/forms/main_form.h"
#include "widgets/custom_grips/custom_grips.h"

#include <QEasingCurve>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSizeGrip>
#include <QTimer>
#include <QWindow>

// One flag for the process, not one per window: returStatus() and setStatus() ignore the window
// they are given.
bool GLOBAL_STATE = false;

namespace {

constexpr int kBoxOpenWidth = 240;

// Takes the double clicks (and, with the custom title bar, the mouse moves)
// of the title widgets in place of their own handling; every other event
// stays with the widget.
class TitleHandle : public QObject
{
public:
    // The window is the filter's parent and deletes it, so whoever installs it need not keep or
    // free it.
    TitleHandle(MainWindow& window, bool moves) : QObject(&window), m_window(window), m_moves(moves) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonDblClick) {
            doubleClickMaximizeRestore();
            return true;
        }
        if (m_moves && event->type() == QEvent::MouseButtonPress)
            m_system_move_asked = false;  // the press itself goes on to the window (dragPos)
        if (m_moves && event->type() == QEvent::MouseMove) {
            moveWindow(static_cast<QMouseEvent*>(event));
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Every double click starts a timer of its own, so two quick double
    // clicks toggle twice.
    void doubleClickMaximizeRestore()
    {
        MainWindow* window = &m_window;
        // The window is the timer's context object, so a toggle still waiting when the window is
        // destroyed is dropped instead of running on a dangling pointer.
        QTimer::singleShot(250, window, [window] { UIFunctions::maximize_restore(*window); });
    }

    void moveWindow(QMouseEvent* event)
    {
        // A maximised window is restored before it is dragged, and the same mouse move then goes
        // on to start the drag.
        if (UIFunctions::returStatus(m_window))
            UIFunctions::maximize_restore(m_window);
        // The equality asks for the left button alone; with a second button held the window stays
        // put. The flag limits the request to one per press, as the filter clears it on the next
        // press.
        if (event->buttons() == Qt::LeftButton && !m_system_move_asked) {
            // The window system moves the window where it can (the only way
            // under Wayland); X11 without a window manager declines, and the
            // window follows the pointer itself.
            m_system_move_asked = true;
            // windowHandle() is null until the window has a native counterpart, hence the check
            // before asking for a system move.
            QWindow* handle = m_window.windowHandle();
            if (handle && handle->startSystemMove()) {
                event->accept();
                return;
            }
        }
        if (event->buttons() == Qt::LeftButton) {
            // dragPos holds the last pointer position, so each event adds the distance since then:
            // with the window at (100, 50), dragPos (300, 200) and the pointer at (310, 205), the
            // window goes to (110, 55). Without storing the new position the next event would add
            // the same distance again.
            const QPoint global = event->globalPosition().toPoint();
            m_window.move(m_window.pos() + global - m_window.dragPos);
            m_window.dragPos = global;
            event->accept();
        }
    }

    MainWindow& m_window;
    bool m_moves;
    bool m_system_move_asked = false;
};

QIcon resourceIcon(const char* path)
{
    QIcon icon;
    icon.addFile(QLatin1String(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

void setGripsVisible(MainWindow& window, bool visible)
{
    // The pointers may be null, as uiDefinitions() creates grips just for the custom title bar.
    for (CustomGrip* grip : {window.left_grip, window.right_grip, window.top_grip, window.bottom_grip}) {
        if (grip)
            grip->setVisible(visible);
    }
}

}  // namespace

void UIFunctions::uiDefinitions(MainWindow& window)
{
    Ui_MainWindow& ui = *window.ui;
    QWidget* titles[] = {ui.titleRightInfo, ui.titleRightInfo_3, ui.label_logo};
    if (Settings::ENABLE_CUSTOM_TITLE_BAR) {
        // Changing the flags hides a window that is already visible, so this belongs before the
        // first show. On Windows the translucent background also depends on the frameless hint.
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.setAttribute(Qt::WA_TranslucentBackground);
        auto* handle = new TitleHandle(window, true);
        for (QWidget* title : titles)
            title->installEventFilter(handle);
        window.left_grip = new CustomGrip(&window, Qt::LeftEdge, true);
        window.right_grip = new CustomGrip(&window, Qt::RightEdge, true);
        window.top_grip = new CustomGrip(&window, Qt::TopEdge, true);
        window.bottom_grip = new CustomGrip(&window, Qt::BottomEdge, true);
    } else {
        // Here the system's frame moves and resizes the window, so the filter handles double
        // clicks alone, and the window's own buttons, margins and size grip are put away.
        auto* handle = new TitleHandle(window, false);
        for (QWidget* title : titles)
            title->installEventFilter(handle);
        ui.appMargins->setContentsMargins(0, 0, 0, 0);
        ui.minimizeAppBtn->hide();
        ui.maximizeRestoreAppBtn->hide();
        ui.closeAppBtn->hide();
        ui.frame_size_grip->hide();
    }

    window.shadow = new QGraphicsDropShadowEffect(&window);
    window.shadow->setBlurRadius(17);
    window.shadow->setXOffset(0);
    window.shadow->setYOffset(0);
    window.shadow->setColor(QColor(0, 0, 0, 150));
    // The frame takes ownership of the effect; setting another effect on it would delete this one
    // and leave window.shadow dangling.
    ui.bgApp->setGraphicsEffect(window.shadow);

    window.sizegrip = new QSizeGrip(ui.frame_size_grip);
    window.sizegrip->setStyleSheet(QStringLiteral("width: 20px; height: 20px; margin 0px; padding: 0px;"));

    MainWindow* w = &window;
    QObject::connect(ui.minimizeAppBtn, &QPushButton::clicked, w, [w] { w->showMinimized(); });
    QObject::connect(ui.maximizeRestoreAppBtn, &QPushButton::clicked, w, [w] { maximize_restore(*w); });
    QObject::connect(ui.closeAppBtn, &QPushButton::clicked, w, [w] { w->close(); });
}

namespace {

// Changes the look alone, neither GLOBAL_STATE nor the window's state, so maximize_restore() and
// follow_window_state() can share it. The normal margin of 10 pixels equals the thickness
// resize_grips() gives the grips.
void show_maximized_look(MainWindow& window, bool maximized)
{
    Ui_MainWindow& ui = *window.ui;
    ui.appMargins->setContentsMargins(maximized ? 0 : 10, maximized ? 0 : 10, maximized ? 0 : 10, maximized ? 0 : 10);
    ui.maximizeRestoreAppBtn->setToolTip(maximized ? QStringLiteral("Restore") : QStringLiteral("Maximize"));
    ui.maximizeRestoreAppBtn->setIcon(resourceIcon(maximized ? ":/icons/images/icons/icon_restore.png"
                                                             : ":/icons/images/icons/icon_maximize.png"));
    ui.frame_size_grip->setVisible(!maximized);
    setGripsVisible(window, !maximized);
}

}  // namespace

void UIFunctions::maximize_restore(MainWindow& window)
{
    if (!GLOBAL_STATE) {
        window.showMaximized();
        GLOBAL_STATE = true;
        show_maximized_look(window, true);
    } else {
        // Cleared first, so a follow_window_state() call made while showNormal() runs finds the
        // flag in agreement with a normal window and returns at once.
        GLOBAL_STATE = false;
        window.showNormal();
        // Asks for one pixel more each way, so the size changes even if showNormal() left it
        // alone: 1280 by 720 becomes 1281 by 721.
        window.resize(window.width() + 1, window.height() + 1);
        show_maximized_look(window, false);
    }
}

void UIFunctions::follow_window_state(MainWindow& window)
{
    const bool maximized = window.isMaximized();
    // When maximize_restore() has already set the flag there is nothing left to do; just a change
    // made elsewhere goes on to update the look.
    if (maximized == GLOBAL_STATE)
        return;
    GLOBAL_STATE = maximized;
    show_maximized_look(window, maximized);
}

bool UIFunctions::returStatus(MainWindow&)
{
    return GLOBAL_STATE;
}

void UIFunctions::setStatus(MainWindow&, bool status)
{
    // Neither the window nor its look changes here, yet the next maximize_restore() picks its
    // direction from this value.
    GLOBAL_STATE = status;
}

void UIFunctions::resize_grips(MainWindow& window)
{
    // Checking one grip is enough, as uiDefinitions() makes the four together.
    if (!Settings::ENABLE_CUSTOM_TITLE_BAR || !window.left_grip)
        return;
    const int W = window.width();
    const int H = window.height();
    // The side grips start below the top one. In a window of 800 by 600 the right grip begins at x
    // 790 and the bottom one at y 590.
    window.left_grip->setGeometry(0, 10, 10, H);
    window.right_grip->setGeometry(W - 10, 10, 10, H);
    window.top_grip->setGeometry(0, 0, W, 10);
    window.bottom_grip->setGeometry(0, H - 10, W, 10);
}

void UIFunctions::theme(MainWindow& window, bool useCustomTheme)
{
    // False leaves the current style sheet in place; it does not take the dark one off.
    if (useCustomTheme)
        window.ui->styleSheet->setStyleSheet(QString::fromUtf8(DARK_CSS));
}

void UIFunctions::toggleRightBox(MainWindow& window, bool enable)
{
    // False does not shut the box, it does nothing. With true, the current width decides between
    // opening and shutting.
    if (!enable)
        return;
    Ui_MainWindow& ui = *window.ui;
    const int rightWidth = ui.extraRightBox->width();
    const int leftWidth = ui.extraLeftBox->width();
    const QString highlight = Settings::BTN_RIGHT_BOX_COLOR;
    QString style = ui.settingsTopBtn->styleSheet();
    // A width of 0 means the box is about to open. The highlight is appended as plain text and
    // later removed by the same text, so the setting must not change in between.
    if (rightWidth == 0)
        ui.settingsTopBtn->setStyleSheet(style + highlight);
    else
        ui.settingsTopBtn->setStyleSheet(style.remove(highlight));
    start_box_animation(window, leftWidth, rightWidth, QStringLiteral("right"));
}

void UIFunctions::toggleLeftBox(MainWindow& window, bool enable)
{
    if (!enable)
        return;
    Ui_MainWindow& ui = *window.ui;
    start_box_animation(window, ui.extraLeftBox->width(), ui.extraRightBox->width(), QStringLiteral("left"));
}

void UIFunctions::start_box_animation(MainWindow& window, int left_box_width, int right_box_width,
                                      const QString& direction)
{
    Ui_MainWindow& ui = *window.ui;
    // A box opens just when it is named by `direction` and fully shut; otherwise its end is 0.
    // With left 0, right 240 and "left", the left box runs from 0 to 240 and the right from 240 to
    // 0. A box caught half way, say at 100, counts as open and shuts.
    const int leftEnd = (left_box_width == 0 && direction == QLatin1String("left")) ? kBoxOpenWidth : 0;
    const int rightEnd = (right_box_width == 0 && direction == QLatin1String("right")) ? kBoxOpenWidth : 0;

    auto* left = new QPropertyAnimation(ui.extraLeftBox, "minimumWidth");
    left->setDuration(Settings::TIME_ANIMATION);
    left->setStartValue(left_box_width);
    left->setEndValue(leftEnd);
    left->setEasingCurve(QEasingCurve::InOutQuart);

    auto* right = new QPropertyAnimation(ui.extraRightBox, "minimumWidth");
    right->setDuration(Settings::TIME_ANIMATION);
    right->setStartValue(right_box_width);
    right->setEndValue(rightEnd);
    right->setEasingCurve(QEasingCurve::InOutQuart);

    // Replacing the group stops and frees the previous one where it stands.
    window.group = std::make_unique<QParallelAnimationGroup>();
    window.left_box = left;
    window.right_box = right;
    // The group takes ownership of both animations, so they are deleted with it when the next
    // toggle replaces the group.
    window.group->addAnimation(left);
    window.group->addAnimation(right);
    window.group->start();
}

QString UIFunctions::selectMenu(const QString& getStyle)
{
    return getStyle + Settings::MENU_SELECTED_STYLESHEET;
}

QString UIFunctions::deselectMenu(const QString& getStyle)
{
    // remove() edits in place, hence the copy. It takes out every occurrence, so a style that
    // selectMenu() extended twice is restored by one call.
    return QString(getStyle).remove(Settings::MENU_SELECTED_STYLESHEET);
}

void UIFunctions::resetStyle(MainWindow& window, const QString& widget)
{
    const auto buttons = window.ui->leftBox->findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->objectName() != widget)
            button->setStyleSheet(deselectMenu(button->styleSheet()));
    }
}
