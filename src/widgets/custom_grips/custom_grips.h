#pragma once
// Edge resize grips of the frameless main window.
//
// A CustomGrip is a 10-pixel child widget along one edge of its window.
// Dragging its edge strip resizes the window from that edge (never below the
// window's minimum size, with no upper bound); the top and bottom grips carry
// a Qt size grip in each 10 x 10 corner square. The frames it is made of come
// from its builder, Widgets.

#include <QWidget>

#include <memory>

class QFrame;
class QHBoxLayout;
class QMouseEvent;

// Builds the frames of one grip into a target widget. Each operation makes
// only its own edge's members; the others stay null. A target without an
// object name is named "Form".
class Widgets
{
public:
    void top(QWidget* Form);
    void bottom(QWidget* Form);
    void left(QWidget* Form);
    void right(QWidget* Form);

    QFrame* container_top = nullptr;
    QHBoxLayout* top_layout = nullptr;
    QFrame* top_left = nullptr;
    QFrame* top_edge = nullptr;  // object name "top"
    QFrame* top_right = nullptr;

    QFrame* container_bottom = nullptr;
    QHBoxLayout* bottom_layout = nullptr;
    QFrame* bottom_left = nullptr;
    QFrame* bottom_edge = nullptr;  // object name "bottom"
    QFrame* bottom_right = nullptr;

    QFrame* leftgrip = nullptr;   // object name "left"
    QFrame* rightgrip = nullptr;  // object name "right"
};

class CustomGrip : public QWidget
{
    Q_OBJECT
public:
    // `parent` is the window to resize and the grip's parent widget. With
    // `disable_color` the grip paints nothing (the window's grips); without
    // it the builder's colours show, which helps when placing grips.
    CustomGrip(QWidget* parent, Qt::Edge position, bool disable_color = false);
    ~CustomGrip() override;

    const Widgets& frames() const { return *wi; }

    // A left press on an edge strip first hands the resize to the window
    // system (QWindow::startSystemResize, the only way under Wayland); where
    // it declines (X11 without a window manager) the strip's mouse moves
    // resize the window. One handler per edge; each takes a mouse move of its
    // edge strip, with the pointer in the strip's own coordinates.
    void resize_top(QMouseEvent* event);
    void resize_bottom(QMouseEvent* event);
    void resize_left(QMouseEvent* event);
    void resize_right(QMouseEvent* event);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    std::unique_ptr<Widgets> wi;
    QFrame* m_strip = nullptr;
    void (CustomGrip::*m_handler)(QMouseEvent*) = nullptr;
    Qt::Edges m_edge;
};
