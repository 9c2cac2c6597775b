/*
 * Builds message bars that lie on top of a parent widget, stack along its edges and close by
 * button or timeout. Constructors and setUp() fill a bar in while it is hidden; showing it starts
 * its timer and registers it with the one InfoBarManager, which sizes and places it. Changed text,
 * a resized parent or a closed bar makes the manager lay out the stack again. Timeout and button
 * both end in closeEvent(), which hides the bar and emits closedSignal(). ProgressInfoBar and
 * Toast reuse this path with an extra row or another look.
 */
#include "fluent/info_bar.h"

#include "fluent/buttons.h"
#include "fluent/fluent_style_p.h"
#include "fluent/labels.h"
#include "fluent/progress.h"
#include "fluent/style_sheet.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>

using namespace fluent_detail;

namespace {

constexpr int kMargin = 24;
constexpr int kSpacing = 16;

// Stacks the bars of each (parent, position) and moves them when the
// parent resizes or a bar goes away.
class InfoBarManager : public QObject
{
public:
    static InfoBarManager& instance()
    {
        // Created on first use and never deleted, so bars that are destroyed late can still reach
        // it.
        static InfoBarManager* manager = new InfoBarManager;
        return *manager;
    }

    // Called from each show event. Bars at NONE are placed but not listed, so they neither stack
    // nor follow the parent's resizes; a bar without a parent is left alone.
    void add(InfoBar* bar)
    {
        QWidget* parent = bar->parentWidget();
        if (!parent)
            return;
        if (bar->position() == InfoBarPosition::NONE) {
            place(bar, parent, QPoint((parent->width() - bar->width()) / 2, kMargin));
            return;
        }
        auto& list = m_bars[parent][int(bar->position())];
        // A bar can be shown more than once, and a second entry would reserve its space twice.
        if (list.contains(bar))
            return;
        list.append(bar);
        // One filter and one destroyed connection per parent. Both containers drop the address
        // when the parent dies, so a later widget at the same address starts afresh.
        if (!m_watched.contains(parent)) {
            m_watched.insert(parent);
            parent->installEventFilter(this);
            connect(parent, &QObject::destroyed, this, [this, parent] {
                m_bars.remove(parent);
                m_watched.remove(parent);
            });
        }
        // Covers bars deleted without being closed. QPointers are already null when destroyed is
        // emitted, which is how prune() recognises the bar.
        connect(bar, &QObject::destroyed, this, [this, parent] { prune(parent); });
        connect(bar, &InfoBar::closedSignal, this, [this, parent] { prune(parent); });
        layout(parent, bar->position());
    }

    // Places `bar` and its neighbours again after its size changed.
    void relayout(InfoBar* bar)
    {
        QWidget* parent = bar->parentWidget();
        // The setters also call this from the constructors; the bar is still hidden then, so
        // nothing happens before it is shown.
        if (!parent || bar->isHidden())
            return;
        if (bar->position() == InfoBarPosition::NONE) {
            place(bar, parent, QPoint((parent->width() - barSize(bar, parent).width()) / 2, kMargin));
            return;
        }
        if (m_bars.value(parent).value(int(bar->position())).contains(bar))
            layout(parent, bar->position());
    }

    // Bars of `parent` at `position`, oldest first (for tests and owners).
    QList<InfoBar*> bars(QWidget* parent, InfoBarPosition position) const
    {
        QList<InfoBar*> result;
        for (const QPointer<InfoBar>& bar : m_bars.value(parent).value(int(position))) {
            if (bar)
                result.append(bar);
        }
        return result;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            auto* parent = static_cast<QWidget*>(watched);
            // Only positions that have been used by this parent have a key. The parent already has
            // its new size when the event arrives.
            const auto positions = m_bars.value(parent).keys();
            for (int position : positions)
                layout(parent, InfoBarPosition(position));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Drops deleted and hidden bars from each list of the parent, then lays out the rest to close
    // the gaps. Does nothing once the parent has been forgotten.
    void prune(QWidget* parent)
    {
        auto it = m_bars.find(parent);
        if (it == m_bars.end())
            return;
        for (auto pit = it->begin(); pit != it->end(); ++pit) {
            pit->removeIf([](const QPointer<InfoBar>& bar) { return !bar || bar->isHidden(); });
            layout(parent, InfoBarPosition(pit.key()));
        }
    }

    // Width is what the text wants, at least the layout's minimum, but capped by the parent less
    // both margins: a parent 800 wide allows 752, while one 150 wide would leave 102 and is raised
    // to 120. Height follows from that width, because the content label wraps.
    static QSize barSize(InfoBar* bar, QWidget* parent)
    {
        const int maxWidth = qMax(120, parent->width() - 2 * kMargin);
        const int width = qMin(qMax(bar->idealWidth(), bar->minimumSizeHint().width()), maxWidth);
        const int height = bar->hasHeightForWidth() ? bar->heightForWidth(width) : bar->sizeHint().height();
        return QSize(width, qMax(height, bar->minimumSizeHint().height()));
    }

    static void place(InfoBar* bar, QWidget* parent, const QPoint& pos)
    {
        bar->resize(barSize(bar, parent));
        bar->move(pos);
        bar->raise();
    }

    // Walks the bars oldest first, so the oldest sits next to its edge. offset is the distance
    // from that edge: with two bars 50 high in a parent 600 high, the top positions give y 24 and
    // 90, the others 526 and 460.
    void layout(QWidget* parent, InfoBarPosition position)
    {
        int offset = kMargin;
        for (const QPointer<InfoBar>& bar : m_bars.value(parent).value(int(position))) {
            if (!bar || bar->isHidden())
                continue;
            const QSize size = barSize(bar, parent);
            int x = (parent->width() - size.width()) / 2;
            if (position == InfoBarPosition::TOP_LEFT || position == InfoBarPosition::BOTTOM_LEFT)
                x = kMargin;
            else if (position == InfoBarPosition::TOP_RIGHT || position == InfoBarPosition::BOTTOM_RIGHT)
                x = parent->width() - size.width() - kMargin;
            const bool fromTop = position == InfoBarPosition::TOP || position == InfoBarPosition::TOP_LEFT ||
                                 position == InfoBarPosition::TOP_RIGHT;
            const int y = fromTop ? offset : parent->height() - offset - size.height();
            bar->resize(size);
            // Clamped at zero, so bars that no longer fit overlap there instead of leaving the
            // parent at its top or left.
            bar->move(qMax(0, x), qMax(0, y));
            bar->raise();
            offset += size.height() + kSpacing;
        }
    }

    QHash<QWidget*, QHash<int, QList<QPointer<InfoBar>>>> m_bars;
    QSet<QWidget*> m_watched;
};

QColor stateBackground(const InfoBarIcon& icon, bool dark)
{
    switch (icon.id()) {
    case InfoBarIcon::Id::Success:
        return dark ? QColor(0x33, 0x40, 0x2A) : QColor(0xE3, 0xF4, 0xDE);
    case InfoBarIcon::Id::Warning:
        return dark ? QColor(0x45, 0x3A, 0x1F) : QColor(0xFF, 0xF2, 0xD0);
    case InfoBarIcon::Id::Error:
        return dark ? QColor(0x4A, 0x2A, 0x2C) : QColor(0xFB, 0xE4, 0xE6);
    case InfoBarIcon::Id::Information:
        break;
    }
    return dark ? QColor(0x2E, 0x2E, 0x33) : QColor(0xF2, 0xF0, 0xF7);
}

}  // namespace

InfoBar::InfoBar(QWidget* parent)
    : QFrame(parent), m_iconWidget(new IconWidget(this)), m_titleLabel(new QLabel(this)),
      m_contentLabel(new QLabel(this)), m_closeButton(new TransparentToolButton(FluentIcon::CLOSE.icon(), this)),
      m_textLayout(nullptr), m_widgetLayout(nullptr), m_column(nullptr), m_position(InfoBarPosition::NONE), m_timer(new QTimer(this))
{
    // Closing deletes the bar, so an owner that keeps a pointer to it should use a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &InfoBar::fadeOut);

    for (QLabel* label : {m_titleLabel, m_contentLabel})
        label->setTextFormat(Qt::PlainText);
    m_titleLabel->setFont(getFont(14, QFont::DemiBold));
    m_contentLabel->setFont(getFont(14));
    m_contentLabel->setWordWrap(true);
    m_contentLabel->setMaximumWidth(560);
    m_iconWidget->setFixedSize(18, 18);
    m_iconWidget->setIcon(m_icon.icon());
    m_closeButton->setFixedSize(32, 32);
    m_closeButton->setIconSize(QSize(12, 12));
    connect(m_closeButton, &QToolButton::clicked, this, &QWidget::close);

    // The bar paints itself; its own rule keeps any frame rules of the
    // parent's sheet from drawing a square box under it.
    applyThemedStyle(this, [](bool dark) {
        return QStringLiteral("InfoBar { background: transparent; border: none; }"
                              "QLabel { color: %1; background: transparent; }")
            .arg(css(tokens(dark).text));
    });

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 8, 8, 8);
    // With zero spacing the gaps are the 14 and 12 added below. idealWidth() repeats both numbers,
    // so change them together.
    outer->setSpacing(0);
    outer->addWidget(m_iconWidget, 0, Qt::AlignTop);
    outer->addSpacing(14);
    m_textLayout = new QBoxLayout(QBoxLayout::LeftToRight);
    m_textLayout->setContentsMargins(0, 6, 0, 6);
    m_textLayout->setSpacing(12);
    // No item alignment: the labels fill their cells, so wrapped content
    // uses the bar's whole width in either direction.
    m_titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_contentLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_textLayout->addWidget(m_titleLabel, 0);
    m_textLayout->addWidget(m_contentLabel, 1);
    // The widget row joins the column with its first widget: an empty box
    // layout would cap the column's width.
    m_column = new QVBoxLayout;
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addLayout(m_textLayout);
    outer->addLayout(m_column, 1);
    outer->addSpacing(12);
    outer->addWidget(m_closeButton, 0, Qt::AlignTop);
    repaintOnThemeChange(this);
}

InfoBar::InfoBar(const InfoBarIcon& icon, const QString& title, const QString& content, const InfoBarOptions& options)
    : InfoBar(options.parent)
{
    setIcon(icon);
    setTitle(title);
    setContent(content);
    setUp(options);
}

// Stores the options but neither starts the timer nor places the bar; showEvent() does both from
// these values, so this must run before show(). kDefaultDuration is exchanged for
// defaultDuration() here, whereas setDuration() takes its value as it is.
void InfoBar::setUp(const InfoBarOptions& options)
{
    m_orient = options.orient;
    m_closable = options.isClosable;
    m_position = options.position;
    m_duration = options.duration == InfoBarOptions::kDefaultDuration ? defaultDuration() : options.duration;
    m_closeButton->setVisible(m_closable);
    m_textLayout->setDirection(m_orient == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_textLayout->setSpacing(m_orient == Qt::Horizontal ? 12 : 4);
}

InfoBar* InfoBar::create(const InfoBarIcon& icon, const QString& title, const QString& content,
                         const InfoBarOptions& options)
{
    auto* bar = new InfoBar(icon, title, content, options);
    bar->show();
    return bar;
}

InfoBar* InfoBar::info(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::INFORMATION, title, content, options);
}

InfoBar* InfoBar::success(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::SUCCESS, title, content, options);
}

InfoBar* InfoBar::warning(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::WARNING, title, content, options);
}

InfoBar* InfoBar::error(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::ERROR, title, content, options);
}

void InfoBar::setTitle(const QString& title)
{
    m_titleLabel->setText(title);
    m_titleLabel->setVisible(!title.isEmpty());
    adjustSize();
    // A shown bar keeps its place at its edge (centred, stacked) at the new size.
    InfoBarManager::instance().relayout(this);
}

QString InfoBar::title() const
{
    return m_titleLabel->text();
}

void InfoBar::setContent(const QString& content)
{
    m_contentLabel->setText(content);
    m_contentLabel->setVisible(!content.isEmpty());
    adjustSize();
    InfoBarManager::instance().relayout(this);
}

QString InfoBar::content() const
{
    return m_contentLabel->text();
}

void InfoBar::setIcon(const InfoBarIcon& icon)
{
    m_icon = icon;
    m_iconWidget->setIcon(icon.icon());
    update();
}

// The row is created by the first call, sits below the text and runs left to right whatever the
// bar's orientation.
void InfoBar::addWidget(QWidget* widget, int stretch)
{
    if (!m_widgetLayout) {
        m_widgetLayout = new QBoxLayout(QBoxLayout::LeftToRight);
        m_widgetLayout->setContentsMargins(0, 0, 0, 0);
        m_widgetLayout->setSpacing(6);
        m_column->addLayout(m_widgetLayout);
    }
    m_widgetLayout->addWidget(widget, stretch, Qt::AlignLeft);
}

// On a visible bar the countdown starts over; otherwise the value waits for showEvent(). A
// negative duration sets no timeout, and zero starts the fade as soon as the event loop gets to
// the timer.
void InfoBar::setDuration(int duration)
{
    m_duration = duration;
    m_timer->stop();
    if (duration >= 0 && isVisible())
        m_timer->start(duration);
}

// Width at which the text needs no more wrapping than its own limit imposes; barSize() then fits
// it to the parent. Side by side, a title of 60 and content of 200 give 60 + 12 + 200 = 272, and
// with margins, icon, gaps and close button 16 + 18 + 14 + 272 + 12 + 32 + 8 + 4 = 376. Stacked,
// only the wider text counts.
int InfoBar::idealWidth() const
{
    const QFontMetrics titleMetrics(m_titleLabel->font());
    const QFontMetrics contentMetrics(m_contentLabel->font());
    const int title = m_titleLabel->text().isEmpty() ? 0 : titleMetrics.horizontalAdvance(m_titleLabel->text());
    int content = 0;
    const QStringList lines = m_contentLabel->text().split(QLatin1Char('\n'));
    for (const QString& line : lines)
        content = qMax(content, contentMetrics.horizontalAdvance(line));
    content = qMin(content, m_contentLabel->maximumWidth());
    // Read from the layout and not from m_orient, because Toast changes the direction after
    // setUp().
    const bool sideBySide = m_textLayout->direction() == QBoxLayout::LeftToRight;
    int text = sideBySide ? title + (title && content ? m_textLayout->spacing() : 0) + content : qMax(title, content);
    if (m_widgetLayout)
        text = qMax(text, m_widgetLayout->sizeHint().width());
    const QMargins m = layout()->contentsMargins();
    return m.left() + m_iconWidget->width() + 14 + text + 12 + (m_closable ? m_closeButton->width() : 0) + m.right() + 4;
}

void InfoBar::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // Runs at each show event, so a bar shown again gets its full duration anew.
    if (m_duration >= 0)
        m_timer->start(m_duration);
    InfoBarManager::instance().add(this);
}

void InfoBar::fadeOut()
{
    // A second call while the fade runs would start another one on the same bar.
    if (m_closing)
        return;
    m_closing = true;
    fluent_detail::fadeOutAndClose(this);
}

void InfoBar::closeEvent(QCloseEvent* event)
{
    m_timer->stop();
    QFrame::closeEvent(event);
    if (event->isAccepted()) {
        // Must come before the signal: prune() answers it and drops only bars that are hidden or
        // gone, so in the reverse order this bar would keep its slot until it is deleted.
        hide();
        emit closedSignal();
    }
}

void InfoBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(tokens().cardBorder, 1));
    painter.setBrush(stateBackground(m_icon, isDarkTheme()));
    // Half a pixel inward puts the one-pixel border on whole pixels instead of blurring it across
    // two.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

ProgressInfoBar::ProgressInfoBar(QWidget* parent) : InfoBar(parent), m_progress(new ProgressBar(this))
{
    m_progress->setRange(0, 0);
    m_progress->setFixedHeight(4);
    m_progress->setMinimumWidth(160);
    addWidget(m_progress, 1);
}

// Delegates to the constructor above, which adds the progress row, and therefore repeats the steps
// of the InfoBar constructor that takes options.
ProgressInfoBar::ProgressInfoBar(const QString& title, const QString& content, const InfoBarOptions& options)
    : ProgressInfoBar(options.parent)
{
    setIcon(InfoBarIcon::INFORMATION);
    setTitle(title);
    setContent(content);
    setUp(options);
}

ProgressInfoBar* ProgressInfoBar::create(const QString& title, const QString& content, const InfoBarOptions& options)
{
    auto* bar = new ProgressInfoBar(title, content, options);
    bar->show();
    return bar;
}

// On a visible bar the countdown starts now, however long the bar has been open. Title and content
// stay as they are.
void ProgressInfoBar::success(int duration)
{
    setIcon(InfoBarIcon::SUCCESS);
    m_progress->hide();
    setDuration(duration);
}

void ProgressInfoBar::error(int duration)
{
    setIcon(InfoBarIcon::ERROR);
    m_progress->hide();
    setDuration(duration);
}

Toast::Toast(QWidget* parent) : InfoBar(parent) {}

// The base constructor has already applied the options, so the text is stacked whatever
// options.orient says.
Toast::Toast(const InfoBarIcon& icon, const QString& title, const QString& content, const InfoBarOptions& options)
    : InfoBar(icon, title, content, options)
{
    m_textLayout->setDirection(QBoxLayout::TopToBottom);
    m_textLayout->setSpacing(2);
}

// Hides the base class function of the same name, which would build a plain InfoBar; the four
// shortcuts below are repeated for the same reason.
Toast* Toast::create(const InfoBarIcon& icon, const QString& title, const QString& content,
                     const InfoBarOptions& options)
{
    auto* toast = new Toast(icon, title, content, options);
    toast->show();
    return toast;
}

Toast* Toast::info(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::INFORMATION, title, content, options);
}

Toast* Toast::success(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::SUCCESS, title, content, options);
}

Toast* Toast::warning(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::WARNING, title, content, options);
}

Toast* Toast::error(const QString& title, const QString& content, const InfoBarOptions& options)
{
    return create(InfoBarIcon::ERROR, title, content, options);
}

void Toast::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Tokens& t = tokens();
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(t.menuBorder, 1));
    painter.setBrush(t.menuBg);
    painter.drawRoundedRect(area, 8, 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(icon().color());
    // The strip in the state colour stops 10 short of top and bottom: a toast 60 high has an area
    // of 59, so the strip is 39 high.
    painter.drawRoundedRect(QRectF(area.left() + 4, area.top() + 10, 3, area.height() - 20), 1.5, 1.5);
}
