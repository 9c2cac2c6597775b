#pragma once
// Cards and setting cards of the Fluent layer.
//
// SettingCard: icon, title and content in hBoxLayout; owners append their
// own controls to hBoxLayout (right-aligned, followed by 16 px spacing).
// ExpandGroupSettingCard: a SettingCard header with a tail for widgets
// (addWidget) and an expand arrow, and a group area `view` with its layout
// `viewLayout` below it (addGroupWidget); collapsed after construction.

#include <QFrame>
#include <QIcon>

class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class IconWidget;
class BodyLabel;
class CaptionLabel;
class TransparentToolButton;
class ExpandLayout;

// Rounded card that highlights on hover and emits clicked() on a release of
// the left button inside it.
class CardWidget : public QFrame
{
    Q_OBJECT
public:
    explicit CardWidget(QWidget* parent = nullptr);

    void setBorderRadius(int radius);
    int borderRadius() const { return m_radius; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

    bool m_hover = false;
    bool m_pressed = false;

private:
    int m_radius = 8;
};

class SettingCard : public QFrame
{
    Q_OBJECT
public:
    explicit SettingCard(QWidget* parent = nullptr);
    SettingCard(const QIcon& icon, const QString& title, const QString& content = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setContent(const QString& content);
    void setIcon(const QIcon& icon);

    IconWidget* iconLabel;
    BodyLabel* titleLabel;
    CaptionLabel* contentLabel;
    QHBoxLayout* hBoxLayout;
    QVBoxLayout* vBoxLayout;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ExpandGroupSettingCard : public QFrame
{
    Q_OBJECT
public:
    explicit ExpandGroupSettingCard(QWidget* parent = nullptr);
    ExpandGroupSettingCard(const QIcon& icon, const QString& title, const QString& content = {},
                           QWidget* parent = nullptr);

    // Puts `widget` at the tail of the header row, before the arrow.
    void addWidget(QWidget* widget);
    // Appends `widget` to the group area, with a divider above it.
    void addGroupWidget(QWidget* widget);

    void setExpand(bool expand);
    bool isExpand() const { return m_expand; }
    void toggleExpand() { setExpand(!m_expand); }

    SettingCard* card;
    QWidget* view;
    QVBoxLayout* viewLayout;

signals:
    void expandChanged(bool expand);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    TransparentToolButton* m_expandButton;
    QVBoxLayout* m_layout;
    bool m_expand = false;
};

// A titled column of setting cards.
class SettingCardGroup : public QWidget
{
    Q_OBJECT
public:
    explicit SettingCardGroup(QWidget* parent = nullptr);
    SettingCardGroup(const QString& title, QWidget* parent = nullptr);

    void addSettingCard(QWidget* card);
    void addSettingCards(const QList<QWidget*>& cards);

    QLabel* titleLabel;
    QVBoxLayout* vBoxLayout;
    ExpandLayout* cardLayout;
};
