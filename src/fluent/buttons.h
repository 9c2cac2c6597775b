#pragma once
// Push and tool buttons of the Fluent layer.
//
// Every class keeps its exact name and Q_OBJECT, outside any namespace, so
// that style-sheet type selectors such as "PushButton { ... }" match it and
// its subclasses (TransparentPushButton is a PushButton). All can be built
// with a parent only, for promotion in .ui forms.
//
// Drop-down buttons keep their own menu: a click emits clicked() and then
// pops the menu up under the button without blocking (unlike
// QPushButton::setMenu, which runs a nested event loop).

#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <QMenu>

class PushButton : public QPushButton
{
    Q_OBJECT
public:
    explicit PushButton(QWidget* parent = nullptr);
    PushButton(const QString& text, QWidget* parent = nullptr);
    PushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
};

class PrimaryPushButton : public PushButton
{
    Q_OBJECT
public:
    explicit PrimaryPushButton(QWidget* parent = nullptr);
    PrimaryPushButton(const QString& text, QWidget* parent = nullptr);
    PrimaryPushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
};

class TransparentPushButton : public PushButton
{
    Q_OBJECT
public:
    explicit TransparentPushButton(QWidget* parent = nullptr);
    TransparentPushButton(const QString& text, QWidget* parent = nullptr);
    TransparentPushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
};

class DropDownPushButton : public PushButton
{
    Q_OBJECT
public:
    explicit DropDownPushButton(QWidget* parent = nullptr);
    DropDownPushButton(const QString& text, QWidget* parent = nullptr);

    // The menu opened by a click; not owned (give it a parent).
    void setMenu(QMenu* menu);
    QMenu* menu() const { return m_menu; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void init();
    QPointer<QMenu> m_menu;
};

class TransparentDropDownPushButton : public DropDownPushButton
{
    Q_OBJECT
public:
    explicit TransparentDropDownPushButton(QWidget* parent = nullptr);
    TransparentDropDownPushButton(const QString& text, QWidget* parent = nullptr);
};

class ToolButton : public QToolButton
{
    Q_OBJECT
public:
    explicit ToolButton(QWidget* parent = nullptr);
    ToolButton(const QIcon& icon, QWidget* parent = nullptr);
};

class TransparentToolButton : public ToolButton
{
    Q_OBJECT
public:
    explicit TransparentToolButton(QWidget* parent = nullptr);
    TransparentToolButton(const QIcon& icon, QWidget* parent = nullptr);
};

// Checkable tool button; checked draws in the accent colour.
class ToggleToolButton : public ToolButton
{
    Q_OBJECT
public:
    explicit ToggleToolButton(QWidget* parent = nullptr);
    ToggleToolButton(const QIcon& icon, QWidget* parent = nullptr);
};

// Transparent tool button that shows its text (and icon) with a drop-down
// arrow and opens its menu on a click.
class TransparentDropDownToolButton : public TransparentToolButton
{
    Q_OBJECT
public:
    explicit TransparentDropDownToolButton(QWidget* parent = nullptr);
    TransparentDropDownToolButton(const QIcon& icon, QWidget* parent = nullptr);

    void setMenu(QMenu* menu);
    QMenu* menu() const { return m_menu; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void init();
    QPointer<QMenu> m_menu;
};

// Shows `menu` under `anchor`, at least as wide as the anchor.
void popupMenuBelow(QMenu* menu, QWidget* anchor);
