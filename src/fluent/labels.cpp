/*
 * Provides text labels coloured by the theme and a widget that paints one icon. The label
 * subclasses differ only in pixel size and weight; the shared base writes the colour into the
 * palette at construction, on each theme change and whenever colours are set. The icon widget
 * looks up no colour and simply repaints when the theme changes.
 */
#include "fluent/labels.h"

#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QPainter>

using namespace fluent_detail;

FluentLabel::FluentLabel(QWidget* parent, int pixelSize, QFont::Weight weight) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setFluentFont(this, pixelSize, weight);
    applyColor();
    // Passing `this` as context ends the connection when the label is destroyed, so the lambda
    // cannot run on a dead label.
    connect(ThemeNotifier::instance(), &ThemeNotifier::themeChanged, this, [this] { applyColor(); });
}

void FluentLabel::setTextColor(const QColor& light, const QColor& dark)
{
    m_light = light;
    m_dark = dark;
    applyColor();
}

void FluentLabel::applyColor()
{
    const bool dark = isDarkTheme();
    QColor color = dark ? m_dark : m_light;
    // An invalid colour means no override for that theme: setting red for light and QColor() for
    // dark gives red in light and the token colour in dark.
    if (!color.isValid())
        color = tokens(dark).text;
    // Starts from the current palette so that the other roles keep their colours.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    setPalette(pal);
}

BodyLabel::BodyLabel(QWidget* parent) : FluentLabel(parent, 14) {}

BodyLabel::BodyLabel(const QString& text, QWidget* parent) : BodyLabel(parent)
{
    setText(text);
}

SubtitleLabel::SubtitleLabel(QWidget* parent) : FluentLabel(parent, 20, QFont::DemiBold) {}

SubtitleLabel::SubtitleLabel(const QString& text, QWidget* parent) : SubtitleLabel(parent)
{
    setText(text);
}

CaptionLabel::CaptionLabel(QWidget* parent) : FluentLabel(parent, 12) {}

CaptionLabel::CaptionLabel(const QString& text, QWidget* parent) : CaptionLabel(parent)
{
    setText(text);
}

IconWidget::IconWidget(QWidget* parent) : QWidget(parent)
{
    setFixedSize(16, 16);
    repaintOnThemeChange(this);
}

IconWidget::IconWidget(const QIcon& icon, QWidget* parent) : IconWidget(parent)
{
    setIcon(icon);
}

IconWidget::IconWidget(const QString& path, QWidget* parent) : IconWidget(parent)
{
    setIcon(path);
}

void IconWidget::setIcon(const QIcon& icon)
{
    m_icon = icon;
    update();
}

void IconWidget::setIcon(const QString& path)
{
    setIcon(QIcon(path));
}

void IconWidget::paintEvent(QPaintEvent*)
{
    if (m_icon.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    m_icon.paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}
