/*
 * Shows a question panel centred in a dialog that is stretched over the parent's whole window. On
 * show, coverParent() takes the host's geometry and a picture of it, and paintEvent() draws that
 * picture with a dim on top. While the box is visible, the event filter repeats this whenever the
 * host moves or resizes. The two buttons map to accept() and reject(), which give exec() its
 * result.
 */
#include "fluent/message_box.h"

#include "fluent/buttons.h"
#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScopedValueRollback>
#include <QVBoxLayout>

using namespace fluent_detail;

MessageBoxInfo::MessageBoxInfo(QWidget* parent)
    : QDialog(parent), titleLabel(new QLabel), contentLabel(new QLabel),
      yesButton(new PrimaryPushButton(QStringLiteral("确定"))), cancelButton(new PushButton(QStringLiteral("取消"))),
      widget(new QFrame(this))
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    if (parent)
        setAttribute(Qt::WA_TranslucentBackground);
    widget->setObjectName(QStringLiteral("messageBoxPanel"));
    titleLabel->setTextFormat(Qt::PlainText);
    contentLabel->setTextFormat(Qt::PlainText);
    contentLabel->setWordWrap(true);
    titleLabel->setFont(getFont(20, QFont::DemiBold));
    contentLabel->setFont(getFont(14));
    yesButton->setMinimumWidth(120);
    cancelButton->setMinimumWidth(120);
    widget->setMinimumWidth(360);
    widget->setMaximumWidth(560);

    // The rules select by object name, so the button strip created further down is styled too once
    // it has its name.
    applyThemedStyle(widget, [](bool dark) {
        const Tokens& t = tokens(dark);
        return QStringLiteral("#messageBoxPanel { background-color: %1; border: 1px solid %2; border-radius: 10px; }"
                              "#messageBoxButtons { background-color: %3; border-top: 1px solid %2;"
                              " border-bottom-left-radius: 10px; border-bottom-right-radius: 10px; }"
                              "QLabel { color: %4; background: transparent; }")
            .arg(css(t.layerBg), css(t.menuBorder), css(dark ? QColor(0x20, 0x20, 0x20) : QColor(0xF3, 0xF3, 0xF3)),
                 css(t.text));
    });

    auto* text = new QVBoxLayout;
    text->setContentsMargins(24, 24, 24, 24);
    text->setSpacing(12);
    text->addWidget(titleLabel);
    text->addWidget(contentLabel);
    auto* buttons = new QFrame(widget);
    buttons->setObjectName(QStringLiteral("messageBoxButtons"));
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(24, 20, 24, 20);
    buttonRow->setSpacing(12);
    buttonRow->addWidget(yesButton, 1);
    buttonRow->addWidget(cancelButton, 1);
    auto* panel = new QVBoxLayout(widget);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(0);
    panel->addLayout(text, 1);
    panel->addWidget(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The centre alignment keeps the panel at its own size while the dialog grows to the host's
    // size.
    outer->addWidget(widget, 0, Qt::AlignCenter);

    connect(yesButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    if (parent)
        parent->window()->installEventFilter(this);
    repaintOnThemeChange(this);
}

MessageBoxInfo::MessageBoxInfo(const QString& title, const QString& content, QWidget* parent)
    : MessageBoxInfo(parent)
{
    titleLabel->setText(title);
    contentLabel->setText(content);
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    // Showing comes last: showEvent() runs from here, and window modality only takes effect if set
    // before the window is shown.
    show();
}

int MessageBoxInfo::exec()
{
    // With deletion on close off, the box outlives the call and its members can still be read; a
    // box made with new then stays until its parent or the caller deletes it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The title constructor has already shown the box; hiding it lets QDialog::exec() show it
    // afresh as a modal dialog.
    if (isVisible())
        hide();
    return QDialog::exec();
}

void MessageBoxInfo::coverParent()
{
    // grab() hands the host its pending resize and move events, which come
    // back here through the event filter.
    if (covering_)
        return;
    const QScopedValueRollback<bool> guard(covering_, true);
    if (QWidget* p = parentWidget()) {
        QWidget* host = p->window();
        // Mapping the host's own origin gives the client area, so the host's title bar stays
        // uncovered.
        setGeometry(QRect(host->mapToGlobal(QPoint(0, 0)), host->size()));
        backdrop_ = host->grab();
    } else {
        adjustSize();
    }
}

void MessageBoxInfo::showEvent(QShowEvent* event)
{
    // Runs before the base handler so that geometry and backdrop are in place for the first paint.
    coverParent();
    QDialog::showEvent(event);
}

bool MessageBoxInfo::eventFilter(QObject* watched, QEvent* event)
{
    // A hidden box can ignore host changes because showEvent() measures the host again.
    if (parentWidget() && watched == parentWidget()->window() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move) && isVisible())
        coverParent();
    return QDialog::eventFilter(watched, event);
}

void MessageBoxInfo::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (parentWidget()) {
        if (!backdrop_.isNull())
            painter.drawPixmap(rect(), backdrop_);
        // An alpha of 150 out of 255 covers about 59% of the backdrop, with black in the dark
        // theme and white in the light one.
        painter.fillRect(rect(), isDarkTheme() ? QColor(0, 0, 0, 150) : QColor(255, 255, 255, 150));
    } else {
        painter.fillRect(rect(), tokens().layerBg);
    }
}
