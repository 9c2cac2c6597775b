/*
 * Turns a light or a dark set of colours into Qt style sheets, puts them on widgets and renews
 * them when the theme changes. Callers hand the registry either a function that builds the sheet
 * for a theme or a pair of custom texts. The registry keeps these per widget, joins them into one
 * sheet for the current theme and repeats that step on ThemeNotifier::themeChanged. Widgets that
 * paint themselves can read tokens() while painting and use repaintOnThemeChange() to be redrawn.
 * The font, fade and chevron helpers share no state with the registry.
 */
#include "fluent/style_sheet.h"

#include "fluent/fluent_style_p.h"

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace fluent_detail {

// Both palettes are built on the first call and live until the program ends, so the returned
// reference stays valid. It does not follow a theme switch, though: ask again with the new flag,
// as kitStyleSheet() does on each call.
const Tokens& tokens(bool dark)
{
    // Card, control and border colours are white at a low alpha here, so they lighten whatever
    // lies beneath them: cardBg at 13 of 255 adds about 5 % white. windowBg, layerBg and menuBg
    // are opaque.
    static const Tokens darkTokens = [] {
        Tokens t;
        t.text = QColor(255, 255, 255);
        t.textSecondary = QColor(255, 255, 255, 200);
        t.textDisabled = QColor(255, 255, 255, 92);
        t.windowBg = QColor(0x20, 0x20, 0x20);
        t.layerBg = QColor(0x27, 0x27, 0x27);
        t.cardBg = QColor(255, 255, 255, 13);
        t.cardHover = QColor(255, 255, 255, 21);
        t.cardBorder = QColor(255, 255, 255, 18);
        t.controlBg = QColor(255, 255, 255, 16);
        t.controlHover = QColor(255, 255, 255, 24);
        t.controlPressed = QColor(255, 255, 255, 9);
        t.controlDisabled = QColor(255, 255, 255, 11);
        t.controlBorder = QColor(255, 255, 255, 18);
        t.controlBorderBottom = QColor(255, 255, 255, 30);
        t.subtleHover = QColor(255, 255, 255, 22);
        t.subtlePressed = QColor(255, 255, 255, 14);
        t.menuBg = QColor(0x2C, 0x2C, 0x2C);
        t.menuBorder = QColor(255, 255, 255, 28);
        t.divider = QColor(255, 255, 255, 22);
        t.accent = QColor(0x95, 0x5A, 0xF5);
        t.accentHover = QColor(0xA5, 0x70, 0xF8);
        t.accentPressed = QColor(0x84, 0x4B, 0xE0);
        t.accentDisabled = QColor(255, 255, 255, 40);
        t.textOnAccent = QColor(255, 255, 255);
        t.trackOff = QColor(255, 255, 255, 200);
        t.knobOff = QColor(255, 255, 255, 200);
        t.knobOn = QColor(255, 255, 255);
        return t;
    }();
    // The controls are opaque here and get darker on hover and again on press (0xFE, 0xF6, 0xF0),
    // whereas the dark ones get stronger on hover (alpha 16 to 24) and weaker on press (9). A new
    // colour in Tokens needs a value in both lambdas.
    static const Tokens lightTokens = [] {
        Tokens t;
        t.text = QColor(0x1B, 0x1B, 0x1B);
        t.textSecondary = QColor(0x60, 0x60, 0x60);
        t.textDisabled = QColor(0, 0, 0, 92);
        t.windowBg = QColor(0xF3, 0xF3, 0xF3);
        t.layerBg = QColor(0xF9, 0xF9, 0xF9);
        t.cardBg = QColor(255, 255, 255, 190);
        t.cardHover = QColor(246, 246, 246, 220);
        t.cardBorder = QColor(0, 0, 0, 20);
        t.controlBg = QColor(0xFE, 0xFE, 0xFE);
        t.controlHover = QColor(0xF6, 0xF6, 0xF6);
        t.controlPressed = QColor(0xF0, 0xF0, 0xF0);
        t.controlDisabled = QColor(0xF5, 0xF5, 0xF5);
        t.controlBorder = QColor(0, 0, 0, 22);
        t.controlBorderBottom = QColor(0, 0, 0, 44);
        t.subtleHover = QColor(0, 0, 0, 10);
        t.subtlePressed = QColor(0, 0, 0, 6);
        t.menuBg = QColor(0xF9, 0xF9, 0xF9);
        t.menuBorder = QColor(0, 0, 0, 30);
        t.divider = QColor(0, 0, 0, 20);
        t.accent = QColor(0x7B, 0x2F, 0xE0);
        t.accentHover = QColor(0x8A, 0x45, 0xE6);
        t.accentPressed = QColor(0x6A, 0x25, 0xC4);
        t.accentDisabled = QColor(0, 0, 0, 55);
        t.textOnAccent = QColor(255, 255, 255);
        t.trackOff = QColor(0, 0, 0, 150);
        t.knobOff = QColor(0, 0, 0, 150);
        t.knobOn = QColor(255, 255, 255);
        return t;
    }();
    return dark ? darkTokens : lightTokens;
}

// Qt style sheets accept the alpha as a whole number from 0 to 255, the range of QColor::alpha(),
// so nothing is scaled: QColor(0, 0, 0, 20) gives "rgba(0, 0, 0, 20)".
QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

namespace {

// Zero-sized line buttons and transparent pages leave just the handle visible, and its 24px
// minimum keeps it large enough to grab when the content is very long.
QString scrollBarSheet(const Tokens& t)
{
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0px; }"
               "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px 2px; }"
               "QScrollBar::handle { background: %1; border-radius: 3px; min-height: 24px; min-width: 24px; }"
               "QScrollBar::handle:hover { background: %2; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(css(t.textDisabled), css(t.textSecondary));
}

// Push-button look shared by the framed buttons; `sel` is the type selector.
QString framedButton(const QString& sel, const Tokens& t)
{
    // One arg() call fills all nine placeholders in a single pass, so %1 can repeat and inserted
    // text is not scanned for markers. The order of the rules matters: a button held down is
    // normally hovered too, and of two rules with equal weight the later wins, so :pressed must
    // follow :hover. Pressing also gives the bottom edge the colour of the other sides, which
    // makes the button look flatter.
    return QStringLiteral(
               "%1 { color: %2; background-color: %3; border: 1px solid %4; border-bottom: 1px solid %5;"
               " border-radius: 5px; padding: 5px 12px 6px 12px; outline: none; }"
               "%1:hover { background-color: %6; }"
               "%1:pressed { background-color: %7; border-bottom: 1px solid %4; }"
               "%1:disabled { color: %8; background-color: %9; }"
               "%1::menu-indicator { image: none; width: 0px; }")
        .arg(sel, css(t.text), css(t.controlBg), css(t.controlBorder), css(t.controlBorderBottom),
             css(t.controlHover), css(t.controlPressed), css(t.textDisabled), css(t.controlDisabled));
}

// The placeholder numbers follow the argument list, not the position in the text, which is why
// `padding` is %6. :checked comes after :pressed and reuses the hover colour, so a checked button
// does not change its fill while held down.
QString transparentButton(const QString& sel, const Tokens& t, const QString& padding)
{
    return QStringLiteral(
               "%1 { color: %2; background-color: transparent; border: none; border-radius: 5px;"
               " padding: %6; outline: none; }"
               "%1:hover { background-color: %3; }"
               "%1:pressed { background-color: %4; }"
               "%1:checked { background-color: %3; }"
               "%1:disabled { color: %5; }"
               "%1::menu-indicator { image: none; width: 0px; }")
        .arg(sel, css(t.text), css(t.subtleHover), css(t.subtlePressed), css(t.textDisabled), padding);
}

}  // namespace

// The selectors are class names that Qt matches against the widget's meta-object, subclasses
// included. Renaming a class such as PushButton or RoundMenu therefore means changing the text
// here too, or the widget loses its look without an error.
QString kitStyleSheet(KitSheet kind, bool dark)
{
    const Tokens& t = tokens(dark);
    switch (kind) {
    case KitSheet::Button:
        return framedButton(QStringLiteral("PushButton"), t);
    // The resting border has the darker pressed shade, so the hover rule must recolour the border
    // along with the fill, or a dark ring would stay around the lighter button.
    case KitSheet::PrimaryButton:
        return QStringLiteral(
                   "PushButton { color: %1; background-color: %2; border: 1px solid %3; border-radius: 5px;"
                   " padding: 5px 12px 6px 12px; outline: none; }"
                   "PushButton:hover { background-color: %4; border: 1px solid %4; }"
                   "PushButton:pressed { background-color: %3; }"
                   "PushButton:disabled { color: %5; background-color: %6; border: 1px solid %6; }"
                   "PushButton::menu-indicator { image: none; width: 0px; }")
            .arg(css(t.textOnAccent), css(t.accent), css(t.accentPressed), css(t.accentHover),
                 css(t.textDisabled), css(t.accentDisabled));
    case KitSheet::TransparentButton:
        return transparentButton(QStringLiteral("PushButton"), t, QStringLiteral("5px 12px 6px 12px"));
    // The appended rule weighs the same as the one in framedButton() and comes later, so its
    // padding wins while the colours and state rules stay in force.
    case KitSheet::ToolButton:
        return framedButton(QStringLiteral("ToolButton"), t) +
               QStringLiteral("ToolButton { padding: 5px 8px; }");
    case KitSheet::TransparentToolButton:
        return transparentButton(QStringLiteral("ToolButton"), t, QStringLiteral("4px 6px"));
    // arg() applies to the second literal alone; framedButton() has already filled its own %1. As
    // the last rule, :checked beats :hover, :pressed and :disabled, so a checked button keeps the
    // accent fill in those states.
    case KitSheet::ToggleToolButton:
        return framedButton(QStringLiteral("ToolButton"), t) +
               QStringLiteral("ToolButton { padding: 2px 6px; }"
                              "ToolButton:checked { background-color: %1; border: 1px solid %1; }")
                   .arg(css(t.accent));
    case KitSheet::LineEditButton:
        return transparentButton(QStringLiteral("LineEditButton"), t, QStringLiteral("0px"));
    // The fill of the focused field depends on `dark` directly and is not a token. :focus follows
    // :hover so that this fill also holds while the mouse is over the field.
    case KitSheet::LineEdit:
        return QStringLiteral(
                   "LineEdit { color: %1; background-color: %2; border: 1px solid %3; border-bottom: 1px solid %4;"
                   " border-radius: 5px; padding: 0px 10px; min-height: 30px; selection-background-color: %5;"
                   " selection-color: %6; }"
                   "LineEdit:hover { background-color: %7; }"
                   "LineEdit:focus { border-bottom: 2px solid %5; background-color: %8; }"
                   "LineEdit:disabled { color: %9; }")
            .arg(css(t.text), css(t.controlBg), css(t.controlBorder), css(t.controlBorderBottom),
                 css(t.accent), css(t.textOnAccent), css(t.controlHover), css(dark ? QColor(0x1F, 0x1F, 0x1F) : QColor(255, 255, 255)),
                 css(t.textDisabled));
    // The 24px right padding keeps the number clear of the 22px wide up and down buttons at the
    // right edge. The arrow images are turned off, so this sheet shows no arrows of its own.
    case KitSheet::SpinBox:
        return QStringLiteral(
                   "CompactSpinBox { color: %1; background-color: %2; border: 1px solid %3; border-bottom: 1px solid %4;"
                   " border-radius: 5px; padding: 0px 24px 0px 8px; min-height: 30px;"
                   " selection-background-color: %5; selection-color: %6; }"
                   "CompactSpinBox:focus { border-bottom: 2px solid %5; }"
                   "CompactSpinBox::up-button, CompactSpinBox::down-button { width: 22px; border: none;"
                   " background: transparent; subcontrol-origin: border; }"
                   "CompactSpinBox::up-button { subcontrol-position: top right; }"
                   "CompactSpinBox::down-button { subcontrol-position: bottom right; }"
                   "CompactSpinBox::up-button:hover, CompactSpinBox::down-button:hover { background: %7; border-radius: 3px; }"
                   "CompactSpinBox::up-arrow, CompactSpinBox::down-arrow { image: none; width: 0px; height: 0px; }")
            .arg(css(t.text), css(t.controlBg), css(t.controlBorder), css(t.controlBorderBottom),
                 css(t.accent), css(t.textOnAccent), css(t.subtleHover));
    case KitSheet::Menu:
        return QStringLiteral(
                   "RoundMenu { background-color: %1; border: 1px solid %2; border-radius: 8px; padding: 4px 0px; }"
                   "RoundMenu::item { color: %3; background: transparent; padding: 7px 28px 7px 14px;"
                   " margin: 0px 4px; border-radius: 5px; }"
                   "RoundMenu::item:selected { background-color: %4; }"
                   "RoundMenu::item:disabled { color: %5; }"
                   "RoundMenu::separator { height: 1px; background: %6; margin: 4px 10px; }"
                   "RoundMenu::icon { padding-left: 10px; }")
            .arg(css(t.menuBg), css(t.menuBorder), css(t.text), css(t.subtleHover), css(t.textDisabled),
                 css(t.divider));
    case KitSheet::ComboBox:
        return framedButton(QStringLiteral("ComboBox"), t) +
               QStringLiteral("ComboBox { text-align: left; padding: 5px 32px 6px 11px; }");
    case KitSheet::CheckBox:
        return QStringLiteral("CheckBox { color: %1; background: transparent; spacing: 8px; }"
                              "CheckBox:disabled { color: %2; }")
            .arg(css(t.text), css(t.textDisabled));
    // :selected follows :hover, so a selected row keeps its colour under the mouse.
    case KitSheet::ListView:
        return QStringLiteral(
                   "ListWidget { color: %1; background-color: transparent; border: none; outline: none;"
                   " alternate-background-color: %2; }"
                   "ListWidget::item { padding: 6px 8px; border-radius: 5px; margin: 1px 2px; }"
                   "ListWidget::item:hover { background-color: %3; }"
                   "ListWidget::item:selected { background-color: %4; color: %1; }") .arg(css(t.text), css(t.cardBg), css(t.subtleHover), css(t.controlHover)) +
               scrollBarSheet(t);
    // The header and the corner button are child widgets and need rules of their own; the header's
    // lines use the same divider colour as the grid.
    case KitSheet::TableView:
        return QStringLiteral(
                   "GridTableWidget { color: %1; background-color: %2; border: 1px solid %3; border-radius: 6px;"
                   " gridline-color: %4; outline: none; selection-background-color: transparent; }"
                   "QHeaderView { background-color: transparent; border: none; }"
                   "QHeaderView::section { color: %1; background-color: %5; border: none;"
                   " border-right: 1px solid %4; border-bottom: 1px solid %4; padding: 6px 8px; }"
                   "QTableCornerButton::section { background-color: %5; border: none; }")
                   .arg(css(t.text), css(t.cardBg), css(t.cardBorder), css(t.divider), css(t.controlBg)) +
               scrollBarSheet(t);
    case KitSheet::ScrollArea:
        return QStringLiteral("ScrollArea { background-color: transparent; border: none; }") + scrollBarSheet(t);
    }
    // A kind without a case above gets an empty sheet.
    return {};
}

namespace {

// What is needed to rebuild one widget's sheet. `base` is empty while only custom texts have been
// set. lastApplied is the exact text of the last apply(), kept to find out later whether the
// widget's sheet was changed elsewhere.
struct Entry
{
    std::function<QString(bool)> base;
    QString customLight;
    QString customDark;
    QString lastApplied;
};

// Maps each registered widget to its Entry and rebuilds the sheets at a theme switch. It is a
// QObject so that it can be the context of its connections.
class StyleRegistry : public QObject
{
public:
    static StyleRegistry& instance()
    {
        // Created on first use and not deleted, so widgets destroyed late in shutdown still find
        // it.
        static StyleRegistry* registry = new StyleRegistry;
        return *registry;
    }

    // Replaces the base but keeps the custom texts, so setBase() and setCustom() work in either
    // order. Both apply at once, even over a sheet the owner set directly; the check for a
    // replaced sheet is made at theme switches only.
    void setBase(QWidget* w, std::function<QString(bool)> base)
    {
        Entry& e = entry(w);
        e.base = std::move(base);
        apply(w, e);
    }

    void setCustom(QWidget* w, const QString& light, const QString& dark)
    {
        Entry& e = entry(w);
        e.customLight = light;
        e.customDark = dark;
        apply(w, e);
    }

private:
    StyleRegistry()
    {
        // A widget skipped here keeps its old lastApplied, so later switches skip it as well until
        // setBase() or setCustom() is called for it or its sheet equals that text again.
        connect(ThemeNotifier::instance(), &ThemeNotifier::themeChanged, this, [this] {
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                // An owner that replaced the sheet keeps it.
                if (it.key()->styleSheet() == it->lastApplied)
                    apply(it.key(), *it);
            }
        });
    }

    // Finds or creates the widget's entry. Use the reference at once: a later insertion can move
    // the entries of a QHash.
    Entry& entry(QWidget* w)
    {
        auto it = m_entries.find(w);
        if (it == m_entries.end()) {
            // Connected only when the entry is new, so once per entry. By the time destroyed()
            // arrives the widget part of the object is gone, so `w` serves purely as a key.
            // Without the removal, the next theme switch would use a dangling pointer.
            connect(w, &QObject::destroyed, this, [this, w] { m_entries.remove(w); });
            it = m_entries.insert(w, Entry{});
        }
        return *it;
    }

    // Builds base, newline, custom text for the current theme. With a base and only a light custom
    // text, the dark theme gets the base alone; without a base, the sheet is just the newline and
    // the custom text.
    static void apply(QWidget* w, Entry& e)
    {
        const bool dark = isDarkTheme();
        QString sheet = e.base ? e.base(dark) : QString();
        const QString& custom = dark ? e.customDark : e.customLight;
        if (!custom.isEmpty())
            sheet += QLatin1Char('\n') + custom;
        // Recorded even if the widget already has this sheet, so the comparison at the next switch
        // is right. Skipping an equal sheet saves Qt from restyling the widget and its children.
        e.lastApplied = sheet;
        if (w->styleSheet() != sheet)
            w->setStyleSheet(sheet);
    }

    QHash<QWidget*, Entry> m_entries;
};

}  // namespace

// The lambda stores the kind, not the finished text, so each theme switch builds the sheet from
// the other palette. A second call replaces the earlier base.
void applyKitStyle(QWidget* widget, KitSheet kind)
{
    StyleRegistry::instance().setBase(widget, [kind](bool dark) { return kitStyleSheet(kind, dark); });
}

void applyThemedStyle(QWidget* widget, std::function<QString(bool)> sheet)
{
    StyleRegistry::instance().setBase(widget, std::move(sheet));
}

// With the widget as context, the connection ends when the widget is destroyed, so the captured
// pointer cannot outlive it.
void repaintOnThemeChange(QWidget* widget)
{
    QObject::connect(ThemeNotifier::instance(), &ThemeNotifier::themeChanged, widget,
                     [widget] { widget->update(); });
}

// Returns at once; close() runs about 200 ms later, when the animation has finished. Whether
// closing also deletes the widget depends on its own attributes.
void fadeOutAndClose(QWidget* widget)
{
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    // The widget takes ownership of the effect and drops any graphics effect it had before.
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(200);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, &QWidget::close);
    // The animation deletes itself when done, and as a child of the widget it also goes if the
    // widget is destroyed during the fade.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Draws a downward "v" centred in `rect`, half as wide as the shorter side and half as high as it
// is wide. For a 12 x 12 rect at the origin w is 6, and the line runs (3, 4.5), (6, 7.5), (9,
// 4.5). The caller's pen and render hints are restored.
void paintChevron(QPainter& painter, const QRectF& rect, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF c = rect.center();
    const qreal w = qMin(rect.width(), rect.height()) * 0.5;
    QPainterPath path;
    path.moveTo(c.x() - w / 2, c.y() - w / 4);
    path.lineTo(c.x(), c.y() + w / 4);
    path.lineTo(c.x() + w / 2, c.y() - w / 4);
    painter.drawPath(path);
    painter.restore();
}

}  // namespace fluent_detail

void setCustomStyleSheet(QWidget* widget, const QString& lightSheet, const QString& darkSheet)
{
    if (!widget)
        return;
    fluent_detail::StyleRegistry::instance().setCustom(widget, lightSheet, darkSheet);
}

// For example, DIALOG with the dark theme gives ":/gallery/qss/dark/dialog.qss".
QString StyleSheet::path(Theme theme) const
{
    const QString themeName = effectiveTheme(theme) == Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light");
    QString name;
    switch (m_id) {
    case Id::SettingInterface:
        name = QStringLiteral("setting_interface");
        break;
    case Id::Dialog:
        name = QStringLiteral("dialog");
        break;
    }
    return QStringLiteral(":/gallery/qss/") + themeName + QLatin1Char('/') + name + QStringLiteral(".qss");
}

// A resource that cannot be opened yields an empty string, so apply() then sets an empty sheet and
// reports nothing.
QString StyleSheet::content(Theme theme) const
{
    QFile file(path(theme));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void StyleSheet::apply(QWidget* widget, Theme theme) const
{
    if (!widget)
        return;
    if (theme == Theme::AUTO) {
        // The lambda outlives this call and runs again at each theme switch, so it holds a copy
        // and not `this`.
        const StyleSheet self = *this;
        fluent_detail::applyThemedStyle(
            widget, [self](bool dark) { return self.content(dark ? Theme::DARK : Theme::LIGHT); });
    } else {
        // A fixed theme bypasses the registry. If the widget was registered earlier, the next
        // switch finds a sheet that differs from lastApplied and leaves it alone.
        widget->setStyleSheet(content(theme));
    }
}

QFont getFont(int pixelSize, QFont::Weight weight)
{
    QFont font;
    // Qt tries the families in this order, so the later ones serve systems or characters the
    // earlier ones do not cover.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    // QFont rejects pixel sizes of 0 or less, so the size is raised to at least 1.
    font.setPixelSize(qMax(1, pixelSize));
    font.setWeight(weight);
    return font;
}

void setFluentFont(QWidget* widget, int pixelSize, QFont::Weight weight)
{
    if (widget)
        widget->setFont(getFont(pixelSize, weight));
}

void setFont(QWidget* widget, int pixelSize, QFont::Weight weight)
{
    setFluentFont(widget, pixelSize, weight);
}
