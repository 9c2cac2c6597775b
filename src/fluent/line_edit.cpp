/*
 * Builds a text field that hosts small tool buttons at its right end. Text changes run
 * updateClearButton(), which derives the clear button's visibility from the enable flag and the
 * current text, so typing, clearing and switching the mode all end in the same check.
 */
#include "fluent/line_edit.h"

#include "fluent/fluent_icon.h"
#include "fluent/fluent_style_p.h"
#include "fluent/style_sheet.h"

#include <QHBoxLayout>

using namespace fluent_detail;

LineEditButton::LineEditButton(QWidget* parent) : QToolButton(parent)
{
    setFixedSize(31, 23);
    setIconSize(QSize(14, 14));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    applyKitStyle(this, KitSheet::LineEditButton);
}

LineEditButton::LineEditButton(const QIcon& icon, QWidget* parent) : LineEditButton(parent)
{
    setIcon(icon);
}

LineEdit::LineEdit(QWidget* parent)
    : QLineEdit(parent), clearButton(new LineEditButton(FluentIcon::CLOSE.icon(), this)),
      hBoxLayout(new QHBoxLayout(this))
{
    setFluentFont(this, 14);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    applyKitStyle(this, KitSheet::LineEdit);
    clearButton->setIconSize(QSize(10, 10));
    clearButton->hide();

    hBoxLayout->setSpacing(3);
    hBoxLayout->setContentsMargins(4, 4, 4, 4);
    hBoxLayout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    hBoxLayout->addWidget(clearButton, 0, Qt::AlignRight);

    connect(clearButton, &QToolButton::clicked, this, &QLineEdit::clear);
    connect(this, &QLineEdit::textChanged, this, [this] { updateClearButton(); });
}

void LineEdit::setClearButtonEnabled(bool enable)
{
    _isClearButtonEnabled = enable;
    // int(enable) is 1 or 0, so the 28 pixels that keep long text from running under the button
    // are given back when the mode is turned off.
    setTextMargins(0, 0, 28 * int(enable), 0);
    updateClearButton();
}

void LineEdit::updateClearButton()
{
    clearButton->setVisible(_isClearButtonEnabled && !text().isEmpty());
}
