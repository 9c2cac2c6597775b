#pragma once
// The partial-picture search control: keeps an on/off switch, a drop-down
// button whose menu holds the subject-category dialog, and the two settings
// "switch_state_no" and "main_body_select_value" in step, and announces every
// change with main_body_select_result([state, category]). Not a widget: it
// manages the widgets it is given (the main window's or the picture-search
// popup's).
//
// Captions of the button:
//   switch on                    "图片局部搜索：<category>"  enabled
//   switch off                   "已关闭图片局部搜索"         disabled (its menu cannot open)
// A stored category the choice does not offer (an older settings file's, an
// empty one) is "其他" here as in the choice and the search.

#include "modules/window_utils/search_tools/window_main_body_select.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

class DropDownPushButton;
class RoundMenu;
class SettingChangeValue;
class SwitchButtonn;

class MainBodySelectButtonMain : public QObject
{
    Q_OBJECT
public:
    // `widget` parents the menu. Sets the switch and the caption from the
    // settings; writes nothing and emits nothing.
    MainBodySelectButtonMain(QWidget* widget, DropDownPushButton* button_main, SwitchButtonn* switch_widget);

    void _init_switch_button();
    // Caption and enabled state of the button for the given state.
    void _switch_to_set_button_text(bool switch_state_no);
    // The user chose a category in the dialog (which has stored it already).
    void send_main_body_label(const QString& select_value);
    // The user flipped the switch.
    void onChanged_main_body_switch(bool switch_state_no);

    QPointer<QWidget> widget;
    QPointer<DropDownPushButton> button_main;
    QPointer<SwitchButtonn> switch_widget;
    SettingChangeValue* setting_subject = nullptr;
    QPointer<RoundMenu> menu1;
    // The subject-category dialog shown in the menu; owned by the menu.
    QPointer<WindowMainBodySelect> dialog1;

signals:
    // [state, category]: after a switch change the switch's new state (bool)
    // and the stored category; after a category choice the integer 1 and the
    // chosen category.
    void main_body_select_result(const QVariantList& result);

private:
    QString stored_category() const;
};
