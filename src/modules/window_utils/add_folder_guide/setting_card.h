#pragma once
// The engine page's cards: a card with one switch bound to a flag of the
// wizard's options record, and the picture-search card with its subject
// switch and category check boxes. Every change is stored at once (forced
// write of `add_folder_setting`), so the record in settings.json is the
// only channel between the wizard's pages.

#include "modules/settings/setting_manager.h"  // Json

#include "fluent/cards.h"

#include <QColor>
#include <QMap>
#include <QPointer>
#include <QVariantMap>

class CheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class SettingChangeValue;
class SwitchButton;

class SwitchSettingCard : public SettingCard
{
    Q_OBJECT
public:
    SwitchSettingCard(const QIcon& icon, const QString& title, const QString& content, const QString& switch_key,
                      QWidget* parent = nullptr);

    void setValue(bool isChecked);
    void setChecked(bool isChecked) { setValue(isChecked); }
    bool isChecked() const;

    SettingChangeValue& setting_change_value;
    SwitchButton* switchButton;
    QString switch_key;

signals:
    void checkedChanged(bool isChecked);

private:
    void onCheckedChanged(bool isChecked);
};

class ImageSearchSettingCard : public ExpandGroupSettingCard
{
    Q_OBJECT
public:
    ImageSearchSettingCard(const QIcon& icon, const QString& title, const QString& content = {},
                           QWidget* parent = nullptr);

    // Brings the check boxes and the subject switch into line with the
    // stored record; the picture-search switch is left as it is.
    void update_checkbox();

    SettingChangeValue& setting_change_value;
    Json setting;
    QWidget* mainBodyWidget;
    QGridLayout* grid_layout;
    // Category name -> check box, in the fixed table's order.
    QMap<QString, CheckBox*> checkboxes_confirm;
    QList<CheckBox*> checkbox_order;
    QWidget* mainBodySwitchWidget = nullptr;
    QHBoxLayout* mainBodySwitchLayout = nullptr;
    QLabel* label_mainBody = nullptr;
    SwitchButton* SwitchButton_mainBody = nullptr;
    SwitchButton* SwitchButton_imageSearch = nullptr;

signals:
    // Declared for callers of the card's interface; the card emits none.
    void colorChanged(const QColor& color);
    void settingChanged(const QVariantMap& setting);
    void settingImageSearch(bool on);

private:
    void init_checkbox();
    void init_switchButton_mainBody();
    void init_switchButton_imageSearch();
    void on_checkbox_state_changed(CheckBox* box, int state);
    void onCheckedMainBodyChanged(bool isChecked);
    void onCheckedChangedImageSearch(bool isChecked);
};

namespace add_folder {
// The stored record (a copy) and the forced write of a whole record.
Json stored_setting();
void store_setting(const Json& record);
} // namespace add_folder
