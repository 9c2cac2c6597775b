#include "modules/window_utils/search_tools/window_main_body_select.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QButtonGroup>
#include <QKeyEvent>
#include <QRadioButton>

#include <algorithm>

#include <iostream>

WindowMainBodySelect::WindowMainBodySelect(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    setting_subject = &SettingChangeValueFactory::create_setting_change_value();
    text = setting_subject->get_text("main_body_select_value");
    init_product_category();
    setRadioButtonByText();
}

QString WindowMainBodySelect::category_for(const QString& stored)
{
    return Settings::subject_category(stored);
}

void WindowMainBodySelect::init_product_category()
{
    radioGroup = new QButtonGroup(this);
    radioGroup->setExclusive(true);
    for (QRadioButton* button : groupBox->findChildren<QRadioButton*>()) {
        radioGroup->addButton(button);
        // The form's sheets draw only the checked (and disabled) indicators;
        // on the dark menu the others vanished and the panel read as plain
        // words. A faint ring of the checked one's size marks each choice.
        button->setStyleSheet(QStringLiteral(
            "QRadioButton::indicator:unchecked:enabled { border: 1px solid rgb(150, 150, 160); border-radius: 5px;"
            " background-color: transparent; }"));
    }
    // With every ring shown, a column's ring must sit clearly apart from the
    // word before it, or it reads as that word's.
    gridLayout_2->setHorizontalSpacing(std::max(gridLayout_2->horizontalSpacing(), 16));
    connect(radioGroup, &QButtonGroup::buttonClicked, this, &WindowMainBodySelect::radioButtonChecked);
}

void WindowMainBodySelect::setRadioButtonByText()
{
    std::cout << "setRadioButtonByText text " << text.toStdString() << std::endl;
    // A value no button shows (an older build's category, an edited file)
    // stands for the default until the user chooses; nothing is written here.
    const QString wanted = category_for(text);
    for (QAbstractButton* button : radioGroup->buttons()) {
        if (button->text() == wanted) {
            button->setChecked(true);
            return;
        }
    }
}

void WindowMainBodySelect::refresh_from_setting()
{
    text = setting_subject->get_text("main_body_select_value");
    setRadioButtonByText();
}

void WindowMainBodySelect::showEvent(QShowEvent* event)
{
    // The host menu shows the panel each time it opens; another panel may
    // have changed the setting meanwhile.
    refresh_from_setting();
    QDialog::showEvent(event);
}

void WindowMainBodySelect::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && parentWidget()) {
        event->ignore();  // on to the menu that holds the panel
        return;
    }
    QDialog::keyPressEvent(event);
}

void WindowMainBodySelect::radioButtonChecked(QAbstractButton*)
{
    QAbstractButton* checked = radioGroup->checkedButton();
    if (!checked)
        return;
    const QString chosen = checked->text();
    if (!setting_subject->set_value("main_body_select_value", chosen.toStdString())) {
        logger().error(QStringLiteral("radioButtonChecked: the category could not be stored"));
        return;
    }
    text = chosen;
    emit main_body_label(chosen);
}
