/*
 * Ties a switch and a menu button to two stored settings. At construction the stored state is put
 * on the switch and the caption before changes are listened to. From then on a flip of the switch
 * updates the button, saves the state and is announced, while a pick in the menu's dialog closes
 * the menu, refreshes the caption and is announced. The caption takes its category from the
 * setting, not from the signal.
 */
#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"

#include "modules/app_settings/app_settings.h"

#include "fluent/buttons.h"
#include "fluent/round_menu.h"
#include "fluent/switch_buttonn.h"
#include "modules/libs/log/console_line.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/search_tools/window_main_body_select.h"

namespace {

// Accepts the state in several JSON forms. 1, 1.0 and "1" are on; 0.5 is cut to 0 and is off, as
// are null and a text that is not a whole number, such as "true".
bool stored_switch_on(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() != 0;
    if (value.is_number_float())
        return int(value.get<double>()) != 0;
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>()).toInt() != 0;
    return false;
}

// Text for the log: strings appear without quotes, null as None, and other values as their JSON.
QString json_scalar_text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QStringLiteral("None");
    return QString::fromStdString(value.dump());
}

}  // namespace

MainBodySelectButtonMain::MainBodySelectButtonMain(QWidget* widget, DropDownPushButton* button_main,
                                                   SwitchButtonn* switch_widget)
    : QObject(nullptr), widget(widget), button_main(button_main), switch_widget(switch_widget)
{
    setting_subject = &SettingChangeValueFactory::create_setting_change_value();
    menu1 = new RoundMenu(widget);
    dialog1 = new WindowMainBodySelect();
    connect(dialog1, &WindowMainBodySelect::main_body_label, this, &MainBodySelectButtonMain::send_main_body_label);
    menu1->addWidget(dialog1, false);
    if (button_main)
        button_main->setMenu(menu1);
    _init_switch_button();
}

// A stored value that is not text is passed on as an empty category, so it gets the same fallback
// as an unknown one.
QString MainBodySelectButtonMain::stored_category() const
{
    const Json value = setting_subject->get_value("main_body_select_value");
    return Settings::subject_category(value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString());
}

void MainBodySelectButtonMain::_init_switch_button()
{
    const Json value = setting_subject->get_value("switch_state_no");
    oriventa::console_line(QStringLiteral("_init_switch_button switch_state_no ") + json_scalar_text(value));
    const bool on = stored_switch_on(value);
    if (switch_widget) {
        // Set before connecting, so that showing the stored state is not handled as a flip, which
        // would write the setting and emit a result.
        switch_widget->setChecked(on);
        connect(switch_widget, &SwitchButtonn::checkedChanged, this,
                [this](bool state) { onChanged_main_body_switch(state); });
    }
    _switch_to_set_button_text(on);
}

void MainBodySelectButtonMain::_switch_to_set_button_text(bool switch_state_no)
{
    if (!button_main)
        return;
    if (switch_state_no) {
        button_main->setEnabled(true);
        button_main->setText(QStringLiteral("图片局部搜索：") + stored_category());
    } else {
        button_main->setText(QStringLiteral("已关闭图片局部搜索"));
        button_main->setEnabled(false);
    }
}

void MainBodySelectButtonMain::onChanged_main_body_switch(bool switch_state_no)
{
    _switch_to_set_button_text(switch_state_no);
    oriventa::console_line(QStringLiteral("main_body_switch switch_state_no ")
                           + (switch_state_no ? QStringLiteral("True") : QStringLiteral("False")));
    // Saved before the signal goes out, so a receiver that reads the setting finds the new state.
    // The setting holds 1 or 0, while the signal carries the bool.
    setting_subject->set_value("switch_state_no", switch_state_no ? 1 : 0);
    emit main_body_select_result(QVariantList{switch_state_no, stored_category()});
}

void MainBodySelectButtonMain::send_main_body_label(const QString& select_value)
{
    oriventa::console_line(QStringLiteral("send_main_body_dict ") + select_value);
    // A pick is the list's answer: it closes, as a list does.
    if (menu1)
        menu1->hide();
    // The caption is read back through stored_category(), so it shows the new pick only because
    // the dialog has saved it before signalling. The switch and its setting need no change, as the
    // button is disabled while the switch is off.
    _switch_to_set_button_text(true);
    emit main_body_select_result(QVariantList{1, select_value});
}
