#pragma once
// Text labels and the icon widget of the Fluent layer.
//
// Labels show plain text only (never rich text), so names and error texts
// from outside data appear as they are. Their colour follows the theme;
// setTextColor() overrides it with one colour per theme.

#include <QColor>
#include <QIcon>
#include <QLabel>

class FluentLabel : public QLabel
{
    Q_OBJECT
public:
    explicit FluentLabel(QWidget* parent = nullptr, int pixelSize = 14, QFont::Weight weight = QFont::Normal);

    void setTextColor(const QColor& light, const QColor& dark);
    QColor lightColor() const { return m_light; }
    QColor darkColor() const { return m_dark; }

private:
    void applyColor();
    QColor m_light;
    QColor m_dark;
};

class BodyLabel : public FluentLabel
{
    Q_OBJECT
public:
    explicit BodyLabel(QWidget* parent = nullptr);
    BodyLabel(const QString& text, QWidget* parent = nullptr);
};

class SubtitleLabel : public FluentLabel
{
    Q_OBJECT
public:
    explicit SubtitleLabel(QWidget* parent = nullptr);
    SubtitleLabel(const QString& text, QWidget* parent = nullptr);
};

class CaptionLabel : public FluentLabel
{
    Q_OBJECT
public:
    explicit CaptionLabel(QWidget* parent = nullptr);
    CaptionLabel(const QString& text, QWidget* parent = nullptr);
};

// Draws one icon scaled into its whole rectangle.
class IconWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IconWidget(QWidget* parent = nullptr);
    IconWidget(const QIcon& icon, QWidget* parent = nullptr);
    // `path`: an icon file or a resource path.
    IconWidget(const QString& path, QWidget* parent = nullptr);

    void setIcon(const QIcon& icon);
    void setIcon(const QString& path);
    QIcon icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon m_icon;
};
