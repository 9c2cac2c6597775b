/*
 * Draws the rounded cards in paint events: the sheets of CardWidget and SettingCard only blank out
 * background and border, and paintCard fills and outlines the area in the theme's colours.
 * CardWidget turns mouse events into a hover highlight and clicked(), while SettingCard arranges
 * icon, title and content in a row of fixed height. ExpandGroupSettingCard puts such a row above a
 * hidden area and watches its mouse releases, so that row and arrow both end in setExpand.
 * SettingCardGroup stacks cards under an optional title.
 */
#include "fluent/cards.h"

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/fluent_style_p.h"
#include "fluent/labels.h"
#include "fluent/layouts.h"
#include "fluent/style_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace fluent_detail;

namespace {
void paintCard(QWidget* w, QPainter& painter, int radius, bool hover, const QRectF& area)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    painter.setPen(QPen(t.cardBorder, 1));
    painter.setBrush(hover && w->isEnabled() ? t.cardHover : t.cardBg);
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole outline inside
    // the widget: an area of 100 by 50 px gives a path of 99 by 49 starting at (0.5, 0.5).
    painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}
}  // namespace

CardWidget::CardWidget(QWidget* parent) : QFrame(parent)
{
    setAttribute(Qt::WA_Hover);
    // Cards paint themselves; keep frame rules of ancestors' sheets off them.
    setStyleSheet(QStringLiteral("CardWidget { background: transparent; border: none; }"));
    repaintOnThemeChange(this);
}

void CardWidget::setBorderRadius(int radius)
{
    m_radius = radius;
    update();
}

void CardWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintCard(this, painter, m_radius, m_hover, rect());
}

void CardWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = true;
    QFrame::mousePressEvent(event);
}

void CardWidget::mouseReleaseEvent(QMouseEvent* event)
{
    // Any release ends the pending press, so one outside the card or of another button resets the
    // flag and gives no click.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    QFrame::mouseReleaseEvent(event);
    // Comes last, so that slots run with the pressed flag already reset and the base class done
    // with the event.
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void CardWidget::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QFrame::enterEvent(event);
}

void CardWidget::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QFrame::leaveEvent(event);
}

SettingCard::SettingCard(QWidget* parent)
    : QFrame(parent), iconLabel(new IconWidget(this)), titleLabel(new BodyLabel(this)),
      contentLabel(new CaptionLabel(this)), hBoxLayout(new QHBoxLayout(this)), vBoxLayout(new QVBoxLayout)
{
    contentLabel->setTextColor(QColor(0x60, 0x60, 0x60), QColor(0xCF, 0xCF, 0xCF));
    // A hidden label takes no room in the layout, so the title stands alone in the 50 px row until
    // setContent brings text.
    contentLabel->hide();
    setStyleSheet(QStringLiteral("SettingCard { background: transparent; border: none; }"));
    setFixedHeight(50);

    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(16, 0, 0, 0);
    hBoxLayout->setAlignment(Qt::AlignVCenter);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setAlignment(Qt::AlignVCenter);

    hBoxLayout->addWidget(iconLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    // The text column was created without a parent; addLayout hands it to hBoxLayout, which owns
    // it from here on.
    hBoxLayout->addLayout(vBoxLayout);
    vBoxLayout->addWidget(titleLabel, 0, Qt::AlignLeft);
    vBoxLayout->addWidget(contentLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    // The stretch takes up the spare width, which pushes controls appended after it to the right
    // edge.
    hBoxLayout->addStretch(1);
    repaintOnThemeChange(this);
}

SettingCard::SettingCard(const QIcon& icon, const QString& title, const QString& content, QWidget* parent)
    : SettingCard(parent)
{
    setIcon(icon);
    setTitle(title);
    setContent(content);
}

void SettingCard::setTitle(const QString& title)
{
    titleLabel->setText(title);
}

void SettingCard::setContent(const QString& content)
{
    contentLabel->setText(content);
    contentLabel->setVisible(!content.isEmpty());
    // The fixed height follows the content: 50 px for the title alone, 70 px with a second line.
    // Changing between the two moves whatever is laid out below.
    setFixedHeight(content.isEmpty() ? 50 : 70);
}

void SettingCard::setIcon(const QIcon& icon)
{
    iconLabel->setIcon(icon);
}

void SettingCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Hover is passed as false, so a setting card does not highlight under the mouse as a
    // CardWidget does.
    paintCard(this, painter, 6, false, rect());
}

// Members are initialised in the order the header declares them: card and view must stay declared
// before m_expandButton and viewLayout, which take them as parents.
ExpandGroupSettingCard::ExpandGroupSettingCard(QWidget* parent)
    : QFrame(parent), card(new SettingCard(this)), view(new QWidget(this)), viewLayout(new QVBoxLayout(view)),
      m_expandButton(new TransparentToolButton(FluentIcon::CHEVRON_DOWN.icon(), card)),
      m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(card);
    m_layout->addWidget(view);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    viewLayout->setSpacing(0);
    view->hide();

    m_expandButton->setFixedSize(32, 32);
    m_expandButton->setIconSize(QSize(12, 12));
    // Arrow and gap have to remain the last two items of this row, because addWidget counts back
    // from the end to find its place.
    card->hBoxLayout->addWidget(m_expandButton, 0, Qt::AlignRight);
    card->hBoxLayout->addSpacing(8);
    // SettingCard has no click signal, so its releases are watched from here. A click on the arrow
    // is accepted by the button itself and does not travel on to the card to toggle a second time.
    card->installEventFilter(this);
    connect(m_expandButton, &QToolButton::clicked, this, &ExpandGroupSettingCard::toggleExpand);
}

ExpandGroupSettingCard::ExpandGroupSettingCard(const QIcon& icon, const QString& title, const QString& content,
                                               QWidget* parent)
    : ExpandGroupSettingCard(parent)
{
    card->setIcon(icon);
    card->setTitle(title);
    card->setContent(content);
}

void ExpandGroupSettingCard::addWidget(QWidget* widget)
{
    // Before the expand arrow and its spacing (the last two items).
    const int index = card->hBoxLayout->count() - 2;
    // The fresh header row holds seven items, so the first widget goes to index 5 and its gap to
    // 6; the next call finds nine items and uses index 7. Widgets thus appear in the order they
    // were added.
    card->hBoxLayout->insertWidget(index, widget, 0, Qt::AlignRight);
    card->hBoxLayout->insertSpacing(index + 1, 16);
}

void ExpandGroupSettingCard::addGroupWidget(QWidget* widget)
{
    auto* divider = new QFrame(view);
    divider->setFixedHeight(1);
    applyThemedStyle(divider, [](bool dark) {
        return QStringLiteral("background-color: %1;").arg(css(tokens(dark).divider));
    });
    viewLayout->addWidget(divider);
    widget->setParent(view);
    viewLayout->addWidget(widget);
    // setParent hides the widget, so in an open group it is shown at once. In a collapsed one it
    // appears together with view, unless it was hidden explicitly.
    if (m_expand)
        widget->show();
}

// The arrow, the header row and callers all change the state through here; an unchanged value
// returns early, so expandChanged reports real changes only.
void ExpandGroupSettingCard::setExpand(bool expand)
{
    if (expand == m_expand)
        return;
    m_expand = expand;
    view->setVisible(expand);
    m_expandButton->setIcon(expand ? FluentIcon::CHEVRON_UP.icon() : FluentIcon::CHEVRON_DOWN.icon());
    // Tells the surrounding layout that the preferred height has changed with the group area.
    updateGeometry();
    emit expandChanged(expand);
}

bool ExpandGroupSettingCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == card && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && card->rect().contains(mouse->position().toPoint()))
            toggleExpand();
    }
    // The release is observed, not consumed: the base filter returns false, and the card still
    // receives its event.
    return QFrame::eventFilter(watched, event);
}

void ExpandGroupSettingCard::paintEvent(QPaintEvent*)
{
    // Collapsed, the header card's own background is enough. Expanded, one background is painted
    // behind header and group area to join them.
    if (!m_expand)
        return;
    QPainter painter(this);
    paintCard(this, painter, 6, false, rect());
}

SettingCardGroup::SettingCardGroup(QWidget* parent)
    : QWidget(parent), titleLabel(new SubtitleLabel(this)), vBoxLayout(new QVBoxLayout(this)),
      cardLayout(new ExpandLayout)
{
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setAlignment(Qt::AlignTop);
    vBoxLayout->addWidget(titleLabel);
    vBoxLayout->addSpacing(12);
    vBoxLayout->addLayout(cardLayout, 1);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(2);
    // The title stays hidden until it has text, but the 12 px gap added below it remains either
    // way.
    titleLabel->setVisible(false);
}

SettingCardGroup::SettingCardGroup(const QString& title, QWidget* parent) : SettingCardGroup(parent)
{
    titleLabel->setText(title);
    titleLabel->setVisible(!title.isEmpty());
}

void SettingCardGroup::addSettingCard(QWidget* card)
{
    card->setParent(this);
    cardLayout->addWidget(card);
    // Needed because the change of parent above has hidden the card.
    card->show();
    updateGeometry();
}

void SettingCardGroup::addSettingCards(const QList<QWidget*>& cards)
{
    for (QWidget* card : cards)
        addSettingCard(card);
}
