#pragma once
// Rounded drop-down menu and its action type.
//
// addWidget() hosts a whole panel as one entry. With `selectable` false
// (the default) the panel takes every click and the Return key itself:
// working in it neither triggers a menu entry nor closes the menu; the menu
// closes in the usual ways (a click outside, Escape, an owner's close()).

#include <QAction>
#include <QMenu>

class QWidgetAction;

class Action : public QAction
{
    Q_OBJECT
public:
    explicit Action(QObject* parent = nullptr);
    Action(const QString& text, QObject* parent = nullptr);
    Action(const QIcon& icon, const QString& text, QObject* parent = nullptr);
};

class RoundMenu : public QMenu
{
    Q_OBJECT
public:
    explicit RoundMenu(QWidget* parent = nullptr);
    RoundMenu(const QString& title, QWidget* parent = nullptr);

    // The menu takes ownership of `widget`. Returns the hosting action.
    QWidgetAction* addWidget(QWidget* widget, bool selectable = false);
};
