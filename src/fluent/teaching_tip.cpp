/*
 * Shows a small card beside a target widget and draws a tail pointing at it. The tail position
 * steers three steps that must agree: the constructor reserves margin for the tail, place() picks
 * the side of the target, and paintEvent() draws the tail on that same side. Showing the tip
 * places it and starts the timer; a resize of the parent places it again. The timer or a caller
 * ends it through fadeOut(), the close button through close(), and closeEvent() then reports
 * closed(). The object deletes itself on closing.
 */
#include "fluent/teaching_tip.h"

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

using namespace fluent_detail;

namespace {
// Depth of the tail and also half the width of its base, in pixels. The layout margins and the
// painted box both use it, which keeps the labels off the tail.
constexpr int kTail = 8;

// The target's rectangle in `host` coordinates. QWidget::mapTo() walks the
// parent chain and dereferences null when `host` is not an ancestor (a
// target in another window), so that case goes through global coordinates.
QRect targetRectIn(const QWidget* target, const QWidget* host)
{
    // Both branches give the same point when the target lies inside the host.
    const QPoint topLeft = host->isAncestorOf(target) ? target->mapTo(host, QPoint(0, 0))
                                                      : host->mapFromGlobal(target->mapToGlobal(QPoint(0, 0)));
    return QRect(topLeft, target->size());
}
}  // namespace

// Builds the child widgets only. Without the other constructor the tail stays NONE and the
// duration -1, so no timer ever closes the tip.
TeachingTip::TeachingTip(QWidget* parent)
    : QWidget(parent), m_iconLabel(new QLabel(this)), m_titleLabel(new QLabel(this)), m_contentLabel(new QLabel(this)),
      m_closeButton(new TransparentToolButton(FluentIcon::CLOSE.icon(), this)), m_timer(new QTimer(this))
{
    // Closing destroys the tip, so a pointer kept from create() must not be used after closed().
    setAttribute(Qt::WA_DeleteOnClose);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &TeachingTip::fadeOut);
    connect(m_closeButton, &QToolButton::clicked, this, &QWidget::close);

    // Plain text shows markup characters in a caller's string literally instead of interpreting
    // them.
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_contentLabel->setTextFormat(Qt::PlainText);
    m_contentLabel->setWordWrap(true);
    m_titleLabel->setFont(getFont(14, QFont::DemiBold));
    m_contentLabel->setFont(getFont(14));
    m_contentLabel->setMaximumWidth(420);
    m_iconLabel->setFixedSize(20, 20);
    m_closeButton->setFixedSize(28, 28);
    m_closeButton->setIconSize(QSize(11, 11));
    applyThemedStyle(this, [](bool dark) {
        return QStringLiteral("TeachingTip { background: transparent; border: none; }"
                              "QLabel { color: %1; background: transparent; }")
            .arg(css(tokens(dark).text));
    });

    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->addWidget(m_iconLabel, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->setContentsMargins(0, 1, 0, 0);
    column->addWidget(m_titleLabel);
    column->addWidget(m_contentLabel);
    row->addLayout(column, 1);
    row->addWidget(m_closeButton, 0, Qt::AlignTop);
    repaintOnThemeChange(this);
}

TeachingTip::TeachingTip(QWidget* target, const QString& title, const QString& content, const QIcon& icon,
                         const TeachingTipOptions& options)
    : TeachingTip(options.parent ? options.parent : (target ? target->window() : nullptr))
{
    // A QPointer, so it turns null if the target is destroyed while the tip is up; place() and
    // paintEvent() test it for that reason.
    m_target = target;
    m_tail = options.tailPosition;
    m_duration = options.duration;
    m_titleLabel->setText(title);
    // A blank title gives up its row only when there is content to show in its place.
    m_titleLabel->setVisible(!title.trimmed().isEmpty() || content.isEmpty());
    m_contentLabel->setText(content);
    m_contentLabel->setVisible(!content.isEmpty());
    m_closeButton->setVisible(options.isClosable);
    if (icon.isNull())
        m_iconLabel->hide();
    else
        m_iconLabel->setPixmap(icon.pixmap(QSize(20, 20)));

    // The side with the tail gets kTail more room: with TOP the upper margin is 12 + 8 = 20.
    QMargins margins(16, 12, 10, 12);
    switch (m_tail) {
    case TeachingTipTailPosition::TOP:
        margins.setTop(margins.top() + kTail);
        break;
    case TeachingTipTailPosition::BOTTOM:
        margins.setBottom(margins.bottom() + kTail);
        break;
    case TeachingTipTailPosition::LEFT:
        margins.setLeft(margins.left() + kTail);
        break;
    case TeachingTipTailPosition::RIGHT:
        margins.setRight(margins.right() + kTail);
        break;
    case TeachingTipTailPosition::NONE:
        break;
    }
    layout()->setContentsMargins(margins);
    // The parent's resizes reach eventFilter() this way, since a child gets no event of its own
    // for them.
    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

TeachingTip* TeachingTip::create(QWidget* target, const QString& title, const QString& content, const QIcon& icon,
                                 const TeachingTipOptions& options)
{
    auto* tip = new TeachingTip(target, title, content, icon, options);
    tip->show();
    return tip;
}

QString TeachingTip::title() const
{
    return m_titleLabel->text();
}

QString TeachingTip::content() const
{
    return m_contentLabel->text();
}

bool TeachingTip::isClosable() const
{
    // isHidden() reads the button's own flag, set by setVisible() in the constructor. isVisible()
    // would be false as long as the tip itself is not shown.
    return !m_closeButton->isHidden();
}

void TeachingTip::place()
{
    QWidget* host = parentWidget();
    if (!host)
        return;
    // The size has to be settled first, as the positions below are computed from width() and
    // height().
    adjustSize();
    // Without a target the tip is placed around the middle of the host.
    QRect anchor(QPoint(host->width() / 2, host->height() / 2), QSize(0, 0));
    if (m_target)
        anchor = targetRectIn(m_target, host);
    QPoint pos;
    switch (m_tail) {
    case TeachingTipTailPosition::TOP:
    case TeachingTipTailPosition::NONE:
        // QRect::bottom() is top + height - 1: a target at y 50 with height 30 ends at 79, which
        // puts the tip at 81.
        pos = QPoint(anchor.center().x() - width() / 2, anchor.bottom() + 2);
        break;
    case TeachingTipTailPosition::BOTTOM:
        pos = QPoint(anchor.center().x() - width() / 2, anchor.top() - height() - 2);
        break;
    case TeachingTipTailPosition::LEFT:
        pos = QPoint(anchor.right() + 2, anchor.center().y() - height() / 2);
        break;
    case TeachingTipTailPosition::RIGHT:
        pos = QPoint(anchor.left() - width() - 2, anchor.center().y() - height() / 2);
        break;
    }
    // Keeps the tip inside the host: 200 wide in a host of 300, x stays within 0 to 100. The inner
    // qMax() covers a tip larger than the host, where the upper bound would otherwise fall below
    // the lower one; the tip then starts at 0.
    pos.setX(qBound(0, pos.x(), qMax(0, host->width() - width())));
    pos.setY(qBound(0, pos.y(), qMax(0, host->height() - height())));
    move(pos);
    raise();
}

void TeachingTip::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    place();
    // A negative duration leaves the tip open; 0 fades it as soon as the event loop runs the
    // timer.
    if (m_duration >= 0)
        m_timer->start(m_duration);
}

bool TeachingTip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void TeachingTip::fadeOut()
{
    if (m_closing)
        return;
    // The timer and outside callers can both get here; the flag lets only the first call start a
    // fade.
    m_closing = true;
    fluent_detail::fadeOutAndClose(this);
}

void TeachingTip::closeEvent(QCloseEvent* event)
{
    // Keeps a pending timeout from starting a fade on a tip that is already closing.
    m_timer->stop();
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void TeachingTip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    // The half-pixel inset puts the one-pixel border on whole pixels and keeps it inside the
    // widget.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath tail;
    QPointF anchorPoint;
    if (m_target && parentWidget())
        anchorPoint = mapFrom(parentWidget(), targetRectIn(m_target, parentWidget()).center());
    // The tail follows the target's centre even where place() had to shift the tip, but stays 18
    // px from the ends: corner radius 8 plus half the base 8 makes 16, so it never cuts into a
    // rounded corner. Without a target the point is (0, 0) and the tail sits at the near end.
    const qreal ax = qBound(box.left() + 18, anchorPoint.x(), box.right() - 18);
    const qreal ay = qBound(box.top() + 18, anchorPoint.y(), box.bottom() - 18);
    switch (m_tail) {
    case TeachingTipTailPosition::TOP:
        box.setTop(box.top() + kTail);
        // The base starts 1 px inside the box so that the two shapes overlap and can merge.
        tail.moveTo(ax - kTail, box.top() + 1);
        tail.lineTo(ax, box.top() - kTail);
        tail.lineTo(ax + kTail, box.top() + 1);
        break;
    case TeachingTipTailPosition::BOTTOM:
        box.setBottom(box.bottom() - kTail);
        tail.moveTo(ax - kTail, box.bottom() - 1);
        tail.lineTo(ax, box.bottom() + kTail);
        tail.lineTo(ax + kTail, box.bottom() - 1);
        break;
    case TeachingTipTailPosition::LEFT:
        box.setLeft(box.left() + kTail);
        tail.moveTo(box.left() + 1, ay - kTail);
        tail.lineTo(box.left() - kTail, ay);
        tail.lineTo(box.left() + 1, ay + kTail);
        break;
    case TeachingTipTailPosition::RIGHT:
        box.setRight(box.right() - kTail);
        tail.moveTo(box.right() - 1, ay - kTail);
        tail.lineTo(box.right() + kTail, ay);
        tail.lineTo(box.right() - 1, ay + kTail);
        break;
    case TeachingTipTailPosition::NONE:
        break;
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    // One merged outline; drawn separately, the border would run across the base of the tail.
    shape = shape.united(tail);
    painter.setPen(QPen(t.menuBorder, 1));
    painter.setBrush(t.menuBg);
    painter.drawPath(shape.simplified());
}
