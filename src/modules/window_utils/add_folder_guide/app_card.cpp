/*
 * Lays out one subject-category card and turns its check box into a named signal. A left press on
 * the card flips the box, and the box's state change then emits `CheckBox_signal` with the card's
 * title. Because the signal hangs on the box and not on the press, a change made from code is
 * reported in the same way.
 */
#include "app_card.h"

#include "fluent/inputs.h"
#include "fluent/labels.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

AppCard::AppCard(const QString& icon, const QString& title_text, const QString& content, int width, QWidget* parent)
    : CardWidget(parent), iconWidget(new IconWidget(icon, this)), titleLabel(new BodyLabel(title_text, this)),
      title(title_text), contentLabel(new CaptionLabel(content, this)), checkBox(new CheckBox(this)),
      hBoxLayout(new QHBoxLayout(this)), vBoxLayout(new QVBoxLayout)
{
    checkBox->setText(QString());
    // The category name doubles as the box's object name:
    // `addFolderGuide::on_checkbox_state_changed` reads it back as the key to store.
    checkBox->setObjectName(title_text);
    // With two states the box reports Checked or Unchecked, the two cases
    // `handle_checkBox_stateChanged` knows.
    checkBox->setTristate(false);
    checkBox->setMinimumWidth(20);
    checkBox->setMaximumWidth(20);
    setFixedHeight(63);
    setFixedWidth(width);
    iconWidget->setFixedSize(32, 32);
    contentLabel->setTextColor(QColor(0x60, 0x60, 0x60), QColor(0xd2, 0xd2, 0xd2));
    titleLabel->setStyleSheet(QStringLiteral("QLabel{background-color:transparent;}"));
    contentLabel->setStyleSheet(QStringLiteral("QLabel{background-color:transparent;}"));

    // The card is 63 high: margins of 5 leave this one 53 for its two texts, margins of 11 leave
    // the others 41.
    if (title_text == QStringLiteral("其他"))
        hBoxLayout->setContentsMargins(20, 5, 11, 5);
    else
        hBoxLayout->setContentsMargins(20, 11, 11, 11);
    hBoxLayout->setSpacing(15);
    hBoxLayout->addWidget(iconWidget);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setSpacing(0);
    vBoxLayout->addWidget(titleLabel, 0, Qt::AlignVCenter);
    vBoxLayout->addWidget(contentLabel, 0, Qt::AlignVCenter);
    vBoxLayout->setAlignment(Qt::AlignVCenter);
    hBoxLayout->addLayout(vBoxLayout);
    hBoxLayout->addStretch(1);
    hBoxLayout->addWidget(checkBox, 0, Qt::AlignRight);
    connect(checkBox, &QCheckBox::stateChanged, this, &AppCard::handle_checkBox_stateChanged);
}

QString AppCard::icon_path(const QString& icon_name)
{
    const QString file = QStringLiteral("./images/dianshangicon/") + icon_name + QStringLiteral(".png");
    if (QFileInfo(file).isFile())
        return file;
    return QStringLiteral(":/images/images/dianshangicon/") + icon_name + QStringLiteral(".png");
}

void AppCard::mousePressEvent(QMouseEvent* event)
{
    handle_mouse_press(event);
}

void AppCard::handle_mouse_press(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        checkBox->setChecked(!checkBox->isChecked());
}

void AppCard::handle_checkBox_stateChanged(int state)
{
    if (state == Qt::Checked)
        emit CheckBox_signal(title, 1);
    else if (state == Qt::Unchecked)
        emit CheckBox_signal(title, 0);
}
