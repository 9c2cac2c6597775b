/*
 * Builds a grip along one window edge and turns drags on it into new window sizes. The constructor
 * has the builder make the frames, then stores that edge's strip and the matching handler, which
 * the event filter uses together. A press is offered to the window system first; if it is not
 * taken, the mouse moves go to the stored handler. No drag origin is kept: each move works from
 * the window's current size and the pointer's place in the strip.
 */
#include "widgets/custom_grips/custom_grips.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QWindow>
#include <QSizeGrip>

#include <algorithm>

namespace {

constexpr int kMaxSize = 16777215;  // QWIDGETSIZE_MAX

// A name the form already has stays, so style selectors and lookups that use it keep working.
void nameForm(QWidget* form)
{
    if (form->objectName().isEmpty())
        form->setObjectName(QStringLiteral("Form"));
}

// Minimum and maximum are equal, so a layout can neither stretch nor squeeze the square. The
// parent owns the frame; callers only borrow the pointer.
QFrame* gripFrame(QWidget* parent, const char* name, Qt::CursorShape cursor, const char* sheet)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    frame->setMinimumSize(QSize(10, 10));
    frame->setMaximumSize(QSize(10, 10));
    frame->setCursor(QCursor(cursor));
    frame->setStyleSheet(QLatin1String(sheet));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

// The strip of a top or bottom grip: a corner, the edge and a corner in a
// 10-pixel-high row.
void strip(QWidget* form, const char* containerName, const char* layoutName, QFrame*& container,
           QHBoxLayout*& layout, QFrame*& first, QFrame*& edge, QFrame*& last, Qt::CursorShape firstCursor,
           Qt::CursorShape lastCursor, const char* edgeName, const char* firstName, const char* lastName,
           const char* edgeSheet)
{
    nameForm(form);
    container = new QFrame(form);
    container->setObjectName(QLatin1String(containerName));
    // The width is provisional: resizeEvent() fits the container to the grip.
    container->setGeometry(QRect(0, 0, 500, 10));
    container->setMinimumSize(QSize(0, 10));
    container->setMaximumSize(QSize(kMaxSize, 10));
    container->setFrameShape(QFrame::NoFrame);
    container->setFrameShadow(QFrame::Raised);
    layout = new QHBoxLayout(container);
    layout->setSpacing(0);
    layout->setObjectName(QLatin1String(layoutName));
    // Without margins or spacing the corners keep their full 10 pixels and the edge takes the
    // rest: a 500-pixel row gives it 480.
    layout->setContentsMargins(0, 0, 0, 0);
    const char* corner = "background-color: rgb(33, 37, 43);";
    first = gripFrame(container, firstName, firstCursor, corner);
    layout->addWidget(first);
    edge = new QFrame(container);
    edge->setObjectName(QLatin1String(edgeName));
    edge->setCursor(QCursor(Qt::SizeVerCursor));
    edge->setStyleSheet(QLatin1String(edgeSheet));
    edge->setFrameShape(QFrame::NoFrame);
    edge->setFrameShadow(QFrame::Raised);
    layout->addWidget(edge);
    last = gripFrame(container, lastName, lastCursor, corner);
    layout->addWidget(last);
}

// No layout manages this frame, so the geometry passed in holds only until resizeEvent() sets its
// height from the grip's.
QFrame* side(QWidget* form, const char* name, const QRect& geometry, const char* sheet)
{
    nameForm(form);
    auto* frame = new QFrame(form);
    frame->setObjectName(QLatin1String(name));
    frame->setGeometry(geometry);
    frame->setMinimumSize(QSize(10, 0));
    frame->setCursor(QCursor(Qt::SizeHorCursor));
    frame->setStyleSheet(QLatin1String(sheet));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

}  // namespace

void Widgets::top(QWidget* Form)
{
    strip(Form, "container_top", "top_layout", container_top, top_layout, top_left, top_edge, top_right,
          Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, "top", "top_left", "top_right",
          "background-color: rgb(85, 255, 255);");
}

// The diagonal cursors are swapped against top(), since the bottom left corner is dragged along
// the same diagonal as the top right one.
void Widgets::bottom(QWidget* Form)
{
    strip(Form, "container_bottom", "bottom_layout", container_bottom, bottom_layout, bottom_left, bottom_edge,
          bottom_right, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor, "bottom", "bottom_left", "bottom_right",
          "background-color: rgb(85, 170, 0);");
}

void Widgets::left(QWidget* Form)
{
    leftgrip = side(Form, "left", QRect(0, 10, 10, 480), "background-color: rgb(255, 121, 198);");
}

void Widgets::right(QWidget* Form)
{
    rightgrip = side(Form, "right", QRect(0, 0, 10, 500), "background-color: rgb(255, 0, 127);");
}

// The parent must not be null: its size is read at once to place the grip. The class sets the
// grip's position only here, so whoever resizes the window has to move the grips along with it.
CustomGrip::CustomGrip(QWidget* parent, Qt::Edge position, bool disable_color)
    : QWidget(parent), m_window(parent), wi(std::make_unique<Widgets>()), m_edge(position)
{
    const int W = parent->width();
    const int H = parent->height();
    const QString clear = QStringLiteral("background: transparent");
    switch (position) {
    case Qt::TopEdge:
        wi->top(this);
        setGeometry(0, 0, W, 10);
        setMaximumHeight(10);
        // The corner frame owns its size grip, which resizes the top-level window by itself;
        // corner drags therefore never pass through m_handler.
        new QSizeGrip(wi->top_left);
        new QSizeGrip(wi->top_right);
        m_strip = wi->top_edge;
        m_handler = &CustomGrip::resize_top;
        // Setting a sheet replaces the builder's colour. The transparent frames still receive the
        // mouse.
        if (disable_color) {
            wi->top_left->setStyleSheet(clear);
            wi->top_right->setStyleSheet(clear);
            wi->top_edge->setStyleSheet(clear);
        }
        break;
    case Qt::BottomEdge:
        wi->bottom(this);
        setGeometry(0, H - 10, W, 10);
        setMaximumHeight(10);
        new QSizeGrip(wi->bottom_left);
        new QSizeGrip(wi->bottom_right);
        m_strip = wi->bottom_edge;
        m_handler = &CustomGrip::resize_bottom;
        if (disable_color) {
            wi->bottom_left->setStyleSheet(clear);
            wi->bottom_right->setStyleSheet(clear);
            wi->bottom_edge->setStyleSheet(clear);
        }
        break;
    case Qt::LeftEdge:
        wi->left(this);
        // Starts below the top grip. In a window 600 high, resizeEvent() makes the strip 580 high,
        // so it ends at 590, where the bottom grip begins.
        setGeometry(0, 10, 10, H);
        setMaximumWidth(10);
        m_strip = wi->leftgrip;
        m_handler = &CustomGrip::resize_left;
        if (disable_color)
            wi->leftgrip->setStyleSheet(clear);
        break;
    case Qt::RightEdge:
        wi->right(this);
        setGeometry(W - 10, 10, 10, H);
        setMaximumWidth(10);
        m_strip = wi->rightgrip;
        m_handler = &CustomGrip::resize_right;
        if (disable_color)
            wi->rightgrip->setStyleSheet(clear);
        break;
    default:  // no edge: the grip stays an empty widget
        break;
    }
    // Without an edge there is no strip to watch, and m_handler stays null as well.
    if (m_strip)
        m_strip->installEventFilter(this);
}

// Only the record of pointers is freed with wi; the frames are child widgets and go when the
// QWidget base is destroyed.
CustomGrip::~CustomGrip() = default;

// The strip's mouse moves are taken here and go no further; its other
// events stay with the strip.
bool CustomGrip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_strip && m_handler && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // The native handle belongs to the top-level window and is null until that window has been
        // created natively.
        QWindow* handle = m_window->window()->windowHandle();
        if (handle && handle->startSystemResize(m_edge))
            return true;
    }
    // Reached when the press was not handed over. Without mouse tracking Qt sends moves only while
    // a button is down, so no button is checked here.
    if (watched == m_strip && m_handler && event->type() == QEvent::MouseMove) {
        (this->*m_handler)(static_cast<QMouseEvent*>(event));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CustomGrip::resize_top(QMouseEvent* event)
{
    // Upward is negative in the strip: at height 600, y = -20 asks for 620. With a minimum of 300,
    // y = 400 would ask for 200 and is held at 300.
    const int h = std::max(m_window->minimumHeight(), m_window->height() - event->position().toPoint().y());
    QRect g = m_window->geometry();
    // Moving the top of the rectangle leaves the bottom edge in place, which resize() could not do
    // as it keeps the top left corner.
    g.setTop(g.bottom() - h);
    m_window->setGeometry(g);
    event->accept();
}

// The strip has to follow the window's edge between moves. At height 600, y = 25 gives 625; were
// the strip left behind, the next move would add the same offset again.
void CustomGrip::resize_bottom(QMouseEvent* event)
{
    const int h = std::max(m_window->minimumHeight(), m_window->height() + event->position().toPoint().y());
    m_window->resize(m_window->width(), h);
    event->accept();
}

// Mirrors resize_top() for the width: a pointer left of the strip has a negative x and widens the
// window, while the right edge stays.
void CustomGrip::resize_left(QMouseEvent* event)
{
    const int w = std::max(m_window->minimumWidth(), m_window->width() - event->position().toPoint().x());
    QRect g = m_window->geometry();
    g.setLeft(g.right() - w);
    m_window->setGeometry(g);
    event->accept();
}

void CustomGrip::resize_right(QMouseEvent* event)
{
    const int w = std::max(m_window->minimumWidth(), m_window->width() + event->position().toPoint().x());
    m_window->resize(w, m_window->height());
    event->accept();
}

// A grip has frames for one edge at most, so the first pointer that is set tells its kind; a grip
// without an edge has nothing to fit.
void CustomGrip::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (QFrame* container = wi->container_top ? wi->container_top : wi->container_bottom) {
        // The layout then shares out the new width: at 800 the corners keep 10 each and the edge
        // gets 780.
        container->setGeometry(0, 0, width(), 10);
        return;
    }
    if (QFrame* sideFrame = wi->leftgrip ? wi->leftgrip : wi->rightgrip)
        sideFrame->setGeometry(0, 0, 10, height() - 20);
}
