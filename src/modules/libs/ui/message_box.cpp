/*
 * Builds three small loading and confirmation boxes. The confirmation is driven by a repeating
 * timer that counts down on the Yes button and stops once it is unlocked, so it needs a running
 * event loop; the other two only set themselves up in their constructors.
 */
#include "modules/libs/ui/message_box.h"

#include "ui_message_box.h"

#include "fluent/style_sheet.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString counting_text(int count)
{
    return QStringLiteral("Yes(%1)").arg(count);
}

} // namespace

DelayedMessageBox::DelayedMessageBox(QWidget* parent, const QString& text, const QString& title, int count,
                                     int time)
    : QMessageBox(parent), _count(count), _time(time)
{
    setText(text);
    setWindowTitle(title);
    // The box stands over the dark main window: it follows the theme.
    StyleSheet::DIALOG.apply(this);
    setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // The button exists only once the standard buttons are set; before that, button() returns
    // null.
    yes_button = button(QMessageBox::Yes);
    yes_button->setEnabled(false);
    yes_button->setText(counting_text(_count));

    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &DelayedMessageBox::enable_yes_button);
    _timer->start(_time);
}

void DelayedMessageBox::enable_yes_button()
{
    --_count;
    // With a count of 5 and 1000 ms, the button reads Yes(5) down to Yes(1) and unlocks on the
    // fifth tick, after about 5 s. A count of 0 or less still waits one tick.
    if (_count <= 0) {
        yes_button->setText(QStringLiteral("Yes"));
        yes_button->setEnabled(true);
        _timer->stop();
    } else {
        yes_button->setText(counting_text(_count));
    }
}

MessageBoxWindow::MessageBoxWindow(const QString& label, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui_QMessageBox>())
{
    ui->setupUi(this);
    setModal(false);
    // Qt::Window keeps it a window of its own even when it has a parent.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    ui->label->setText(label);
    // Has to follow the flag changes, since setWindowFlags() hides a widget that is already
    // visible.
    show();
}

// Defined here because the unique_ptr needs the complete Ui_QMessageBox to delete it; the header
// only declares that class.
MessageBoxWindow::~MessageBoxWindow() = default;

QLabel* MessageBoxWindow::label() const
{
    return ui->label;
}

LoadingDialog::LoadingDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("加载中"));
    setModal(true);
    auto* layout = new QVBoxLayout;
    layout->addWidget(new QLabel(QStringLiteral("模型加载中，请稍候...")));
    // Gives the dialog ownership of the layout and its label, which have had no parent until now.
    setLayout(layout);
}
