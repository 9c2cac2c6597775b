/*
 * Provides a frameless menu that can host a whole widget as an entry. addWidget() wraps the widget
 * in a QWidgetAction and, unless it is selectable, in a holder that swallows mouse events and
 * Return before QMenu can act on them.
 */
#include "fluent/round_menu.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWidgetAction>

using namespace fluent_detail;

namespace {

// Keeps clicks and Return inside a hosted panel from reaching the menu,
// which would take them as choosing the entry and close itself.
class PanelHolder : public QWidget
{
public:
    explicit PanelHolder(QWidget* panel)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 2, 4, 2);
        // Adding the panel to the layout makes it a child of the holder, so it is deleted together
        // with it.
        layout->addWidget(panel);
        setAttribute(Qt::WA_NoMousePropagation);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        // Other keys are ignored by QWidget and travel on to the menu, which is how Escape still
        // closes it.
        QWidget::keyPressEvent(event);
    }
};

}  // namespace

Action::Action(QObject* parent) : QAction(parent) {}

Action::Action(const QString& text, QObject* parent) : QAction(text, parent) {}

Action::Action(const QIcon& icon, const QString& text, QObject* parent) : QAction(icon, text, parent) {}

RoundMenu::RoundMenu(QWidget* parent) : QMenu(parent)
{
    // Adds to the existing flags so the window stays a popup; on Windows, translucency also needs
    // the frameless flag.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFluentFont(this, 14);
    applyKitStyle(this, KitSheet::Menu);
}

RoundMenu::RoundMenu(const QString& title, QWidget* parent) : RoundMenu(parent)
{
    setTitle(title);
}

QWidgetAction* RoundMenu::addWidget(QWidget* widget, bool selectable)
{
    auto* action = new QWidgetAction(this);
    // setDefaultWidget() passes ownership to the action, which itself belongs to the menu.
    action->setDefaultWidget(selectable ? widget : new PanelHolder(widget));
    addAction(action);
    return action;
}
