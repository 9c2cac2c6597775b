#pragma once
// Moving a frameless dialog by dragging it with the left button. The about
// box and the two update windows have no system frame; each keeps one of
// these and forwards its three mouse handlers to it. A press that a child
// widget takes for itself (a push button) never reaches the dialog, so
// pressing a close button never starts a drag.

#include <QPoint>

#include <optional>

class QMouseEvent;
class QWidget;

struct FramelessDrag {
    // True while a left-button drag is in progress.
    bool m_flag = false;
    // The pointer's offset from the dialog's top-left corner at the press
    // that started the drag; empty before the first left press.
    std::optional<QPoint> m_Position;

    // A left press starts a drag; any other press does nothing.
    void press(QWidget& dialog, QMouseEvent* event);
    // While dragging, the grabbed point follows the pointer. The buttons the
    // move reports are not looked at: the flag alone decides.
    void move(QWidget& dialog, QMouseEvent* event);
    // Any release ends the drag, so a second button pressed and released
    // during a left drag ends it too.
    void release();
};
