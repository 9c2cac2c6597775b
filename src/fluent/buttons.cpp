/*
 * Builds the buttons in layers: a base constructor sets font, icon size, cursor and a first style
 * sheet, and a derived one then applies the sheet of its own kind, so the order of construction
 * decides the final look. The drop-down classes keep a guarded pointer to a menu, open it from
 * their own clicked() signal through popupMenuBelow, and paint a chevron over the finished button.
 * The right padding in their sheets keeps text and icon out from under that chevron.
 */
#include "fluent/buttons.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QMenu>
#include <QPainter>

using namespace fluent_detail;

namespace {
void setUpButton(QAbstractButton* button, KitSheet kind)
{
    setFluentFont(button, 14);
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    applyKitStyle(button, kind);
}

// The padding rule is appended after the kit sheet because, at equal specificity, the later rule
// wins. Its 30 px keep the text clear of the chevron, which starts 26 px before the right edge.
QString withRightPadding(KitSheet kind, bool dark, const char* selector)
{
    return kitStyleSheet(kind, dark) +
           QStringLiteral("%1 { padding-right: 30px; }").arg(QLatin1String(selector));
}
}  // namespace

void popupMenuBelow(QMenu* menu, QWidget* anchor)
{
    // The menu is null when none was set or when it has been destroyed, since the buttons hold it
    // in a QPointer; the click then opens nothing.
    if (!menu || !anchor)
        return;
    menu->setMinimumWidth(anchor->width());
    // The position must be global: under an anchor 32 px high the menu's corner goes 34 px below
    // the anchor's top.
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height() + 2)));
}

PushButton::PushButton(QWidget* parent) : QPushButton(parent)
{
    setUpButton(this, KitSheet::Button);
}

PushButton::PushButton(const QString& text, QWidget* parent) : PushButton(parent)
{
    setText(text);
}

PushButton::PushButton(const QIcon& icon, const QString& text, QWidget* parent) : PushButton(text, parent)
{
    setIcon(icon);
}

PrimaryPushButton::PrimaryPushButton(QWidget* parent) : PushButton(parent)
{
    applyKitStyle(this, KitSheet::PrimaryButton);
}

PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent) : PrimaryPushButton(parent)
{
    setText(text);
}

PrimaryPushButton::PrimaryPushButton(const QIcon& icon, const QString& text, QWidget* parent)
    : PrimaryPushButton(text, parent)
{
    setIcon(icon);
}

TransparentPushButton::TransparentPushButton(QWidget* parent) : PushButton(parent)
{
    applyKitStyle(this, KitSheet::TransparentButton);
}

TransparentPushButton::TransparentPushButton(const QString& text, QWidget* parent) : TransparentPushButton(parent)
{
    setText(text);
}

TransparentPushButton::TransparentPushButton(const QIcon& icon, const QString& text, QWidget* parent)
    : TransparentPushButton(text, parent)
{
    setIcon(icon);
}

DropDownPushButton::DropDownPushButton(QWidget* parent) : PushButton(parent)
{
    init();
}

DropDownPushButton::DropDownPushButton(const QString& text, QWidget* parent) : PushButton(text, parent)
{
    init();
}

// Both constructors call this, because the text one goes through PushButton's text constructor and
// not through the parent-only one here.
void DropDownPushButton::init()
{
    applyThemedStyle(this, [](bool dark) { return withRightPadding(KitSheet::Button, dark, "PushButton"); });
    // m_menu is read at the time of the click, so a menu set or replaced after construction is the
    // one that opens.
    connect(this, &QPushButton::clicked, this, [this] { popupMenuBelow(m_menu, this); });
}

// Hides QPushButton::setMenu, which is not virtual: a call through a QPushButton pointer would use
// Qt's own menu handling and leave m_menu unset.
void DropDownPushButton::setMenu(QMenu* menu)
{
    m_menu = menu;
}

void DropDownPushButton::paintEvent(QPaintEvent* event)
{
    PushButton::paintEvent(event);
    QPainter painter(this);
    // Centred vertically: a button of 100 by 32 px gets the 12 px arrow at x 74, y 10.
    paintChevron(painter, QRectF(width() - 26, (height() - 12) / 2.0, 12, 12),
                 isEnabled() ? tokens().text : tokens().textDisabled);
}

TransparentDropDownPushButton::TransparentDropDownPushButton(QWidget* parent) : DropDownPushButton(parent)
{
    // The base constructor has already connected the click, so only the sheet changes here;
    // calling init() again would open the menu twice per click.
    applyThemedStyle(this,
                     [](bool dark) { return withRightPadding(KitSheet::TransparentButton, dark, "PushButton"); });
}

TransparentDropDownPushButton::TransparentDropDownPushButton(const QString& text, QWidget* parent)
    : TransparentDropDownPushButton(parent)
{
    setText(text);
}

ToolButton::ToolButton(QWidget* parent) : QToolButton(parent)
{
    setUpButton(this, KitSheet::ToolButton);
}

ToolButton::ToolButton(const QIcon& icon, QWidget* parent) : ToolButton(parent)
{
    setIcon(icon);
}

TransparentToolButton::TransparentToolButton(QWidget* parent) : ToolButton(parent)
{
    applyKitStyle(this, KitSheet::TransparentToolButton);
}

TransparentToolButton::TransparentToolButton(const QIcon& icon, QWidget* parent) : TransparentToolButton(parent)
{
    setIcon(icon);
}

ToggleToolButton::ToggleToolButton(QWidget* parent) : ToolButton(parent)
{
    // Without this the button could not enter the checked state that a toggle sheet styles.
    setCheckable(true);
    applyKitStyle(this, KitSheet::ToggleToolButton);
}

ToggleToolButton::ToggleToolButton(const QIcon& icon, QWidget* parent) : ToggleToolButton(parent)
{
    setIcon(icon);
}

TransparentDropDownToolButton::TransparentDropDownToolButton(QWidget* parent) : TransparentToolButton(parent)
{
    init();
}

TransparentDropDownToolButton::TransparentDropDownToolButton(const QIcon& icon, QWidget* parent)
    : TransparentToolButton(icon, parent)
{
    init();
}

void TransparentDropDownToolButton::init()
{
    // A tool button shows just its icon by default; this style lets the text appear beside it.
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    applyThemedStyle(this, [](bool dark) {
        return kitStyleSheet(KitSheet::TransparentToolButton, dark) +
               QStringLiteral("ToolButton { padding: 4px 26px 4px 8px; }");
    });
    connect(this, &QToolButton::clicked, this, [this] { popupMenuBelow(m_menu, this); });
}

void TransparentDropDownToolButton::setMenu(QMenu* menu)
{
    m_menu = menu;
}

void TransparentDropDownToolButton::paintEvent(QPaintEvent* event)
{
    TransparentToolButton::paintEvent(event);
    QPainter painter(this);
    // The arrow starts 20 px before the right edge, 6 px beyond the content, which the 26 px
    // padding stops earlier.
    paintChevron(painter, QRectF(width() - 20, (height() - 12) / 2.0, 12, 12),
                 isEnabled() ? tokens().text : tokens().textDisabled);
}
