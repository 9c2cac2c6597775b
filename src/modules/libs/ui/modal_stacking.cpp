#include "modules/libs/ui/modal_stacking.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace {

QWindow* parent_of(const QWindow* window)
{
    QWindow* parent = window->parent();
    return parent ? parent : window->transientParent();
}

// Qt's rule for one modal window: it never blocks itself nor its own
// windows; an application-modal window blocks every other window, a
// window-modal one the windows in its line of parents and their own.
bool blocks(const QWindow* modal, const QWindow* window)
{
    if (modal == window || modal->isAncestorOf(window, QWindow::IncludeTransients))
        return false;
    if (modal->modality() == Qt::ApplicationModal)
        return true;
    for (const QWindow* w = window; w; w = parent_of(w))
        if (w->isAncestorOf(modal, QWindow::IncludeTransients))
            return true;
    return false;
}

class Guard : public QObject {
public:
    explicit Guard(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::ZOrderChange) {
            // A window raised by the program (QWidget::raise), perhaps one
            // that a modal window blocks.
            if (watched->isWidgetType()) {
                auto* widget = static_cast<QWidget*>(watched);
                if (widget->isWindow() && widget->windowHandle() &&
                    (listed(blocked_, widget->windowHandle()) || listed(shown_, widget->windowHandle())))
                    note(widget->windowHandle());
            }
            return false;
        }
        if (!watched->isWindowType())
            return false;
        auto* window = static_cast<QWindow*>(watched);
        switch (type) {
        case QEvent::Show:
            // Sent before Qt counts the window as modal and blocks the
            // others with it. A window shown again while it is still
            // blocked is told nothing more: Qt told it before.
            if (window->modality() != Qt::NonModal) {
                drop(shown_, window);
                shown_.append(window);
            }
            if (listed(blocked_, window))
                note(window);
            break;
        case QEvent::Hide:
            drop(shown_, window);
            break;
        case QEvent::WindowBlocked:
            if (!listed(blocked_, window))
                blocked_.append(window);
            note(window);
            break;
        case QEvent::WindowUnblocked:
            drop(blocked_, window);
            break;
        case QEvent::FocusIn:
            if (listed(shown_, window))
                note(window);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static bool listed(const QList<QPointer<QWindow>>& list, const QWindow* window)
    {
        return std::any_of(list.begin(), list.end(), [window](const QPointer<QWindow>& w) { return w == window; });
    }

    static void drop(QList<QPointer<QWindow>>& list, const QWindow* window)
    {
        list.removeIf([window](const QPointer<QWindow>& w) { return !w || w == window; });
    }

    void note(QWindow* window)
    {
        if (!listed(pending_, window))
            pending_.append(window);
        if (!scheduled_) {
            scheduled_ = true;
            QTimer::singleShot(0, this, [this] { flush(); });
        }
    }

    // The visible modal windows that block `window`. Qt looks no further
    // than the window itself or a modal window of its own: older modal
    // windows never block a newer one.
    QList<QWindow*> blockers_of(const QWindow* window) const
    {
        QList<QWindow*> found;
        for (qsizetype i = shown_.size() - 1; i >= 0; --i) {
            QWindow* modal = shown_[i];
            if (!modal)
                continue;
            if (modal == window || modal->isAncestorOf(window, QWindow::IncludeTransients))
                break;
            if (modal->isVisible() && blocks(modal, window))
                found.append(modal);
        }
        return found;
    }

    void flush()
    {
        scheduled_ = false;
        const QList<QPointer<QWindow>> noted = std::exchange(pending_, {});
        QList<QWindow*> raise;
        for (const QPointer<QWindow>& window : noted) {
            if (!window || !window->isVisible())
                continue;
            if (listed(blocked_, window)) {
                for (QWindow* modal : blockers_of(window))
                    if (!raise.contains(modal))
                        raise.append(modal);
            } else if (listed(shown_, window) && !raise.contains(window.data())) {
                // A modal window that nothing blocks, raised or given the
                // focus: on top, as a window manager would put it.
                raise.append(window.data());
            }
        }
        // A modal window raised goes with the modal windows that block it in
        // turn (a box it opened), or it would cover them.
        for (qsizetype i = 0; i < raise.size(); ++i)
            for (QWindow* modal : blockers_of(raise[i]))
                if (!raise.contains(modal))
                    raise.append(modal);
        // In the order they were shown: the newest ends on top. Each goes
        // with its own windows that are not modal (a menu it has open).
        const QWindowList windows = QGuiApplication::topLevelWindows();
        for (const QPointer<QWindow>& modal : std::as_const(shown_)) {
            if (!modal || !raise.contains(modal.data()))
                continue;
            modal->raise();
            for (QWindow* own : windows)
                if (own != modal && own->isVisible() && own->modality() == Qt::NonModal &&
                    modal->isAncestorOf(own, QWindow::IncludeTransients))
                    own->raise();
        }
    }

    QList<QPointer<QWindow>> shown_;    // the visible modal windows, oldest first
    QList<QPointer<QWindow>> blocked_;  // the windows Qt has told they are blocked
    QList<QPointer<QWindow>> pending_;
    bool scheduled_ = false;
};

QPointer<Guard> g_guard;

} // namespace

namespace modal_stacking {

void install()
{
    if (g_guard || !QCoreApplication::instance())
        return;
    g_guard = new Guard(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(g_guard);
}

} // namespace modal_stacking
