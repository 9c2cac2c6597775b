/*
 * Binds the engine page's switches and check boxes to the stored options record. A change reads
 * the record afresh, sets its own key and writes the whole record back, so values the subject page
 * stored in between survive. Building a card writes too: its switches store the value they start
 * with, which fills in a missing key. The picture-search card also derives from the flags which of
 * its rows are enabled, and its setup steps depend on one another's widgets.
 */
#include "setting_card.h"

#include "add_folder_setting.h"

#include "fluent/inputs.h"
#include "fluent/switch_button.h"
#include "modules/settings/setting_change_value.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace add_folder {

// Gives an empty map when no map is stored, so callers can use value() and key access at once;
// value() throws on anything but a map.
Json stored_setting()
{
    const Json v = SettingChangeValueFactory::create_setting_change_value().get_value("add_folder_setting");
    return v.is_object() ? v : Json::object();
}

// Replaces the whole record. A caller has to start from a fresh stored_setting(), or it would put
// back old values of keys that another page has changed since.
void store_setting(const Json& record)
{
    SettingChangeValueFactory::create_setting_change_value().set_value("add_folder_setting", record, true);
}

} // namespace add_folder

using add_folder::flag;
using add_folder::store_setting;
using add_folder::stored_setting;

SwitchSettingCard::SwitchSettingCard(const QIcon& icon, const QString& title, const QString& content,
                                     const QString& key, QWidget* parent)
    : SettingCard(icon, title, content, parent),
      setting_change_value(SettingChangeValueFactory::create_setting_change_value()),
      switchButton(new SwitchButton(tr("关"), this, IndicatorPosition::RIGHT)), switch_key(key)
{
    const Json copy = stored_setting();
    hBoxLayout->addWidget(switchButton, 0, Qt::AlignRight);
    hBoxLayout->addSpacing(16);
    // A record without the field counts as off.
    setChecked(flag(copy, switch_key.toUtf8().constData()));
    // Connected after the first setChecked, so building the card emits no checkedChanged, and a
    // stored `is_face` of 1 starts no download just because the page is built.
    connect(switchButton, &SwitchButton::checkedChanged, this, &SwitchSettingCard::onCheckedChanged);
}

// Stores the flag, then moves the switch. When called from code, the moved switch leads through
// onCheckedChanged back here with the same value; the round ends as long as the switch stays
// silent for a value it already has.
void SwitchSettingCard::setValue(bool isChecked)
{
    Json record = stored_setting();
    record[switch_key.toStdString()] = isChecked ? 1 : 0;
    store_setting(record);
    switchButton->setChecked(isChecked);
    switchButton->setText(isChecked ? tr("开") : tr("关"));
}

bool SwitchSettingCard::isChecked() const
{
    return switchButton->isChecked();
}

void SwitchSettingCard::onCheckedChanged(bool isChecked)
{
    setValue(isChecked);
    emit checkedChanged(isChecked);
}

ImageSearchSettingCard::ImageSearchSettingCard(const QIcon& icon, const QString& title, const QString& content,
                                               QWidget* parent)
    : ExpandGroupSettingCard(icon, title, content, parent),
      setting_change_value(SettingChangeValueFactory::create_setting_change_value()), setting(stored_setting()),
      mainBodyWidget(new QWidget(view)), grid_layout(new QGridLayout(mainBodyWidget))
{
    mainBodyWidget->setObjectName(QStringLiteral("mainBodyWidget"));
    // The order of the three steps matters: onCheckedChangedImageSearch, run by the last one, acts
    // on mainBodySwitchWidget, which is null until init_switchButton_mainBody has created it.
    init_checkbox();
    init_switchButton_mainBody();
    init_switchButton_imageSearch();
    addWidget(SwitchButton_imageSearch);
    viewLayout->setSpacing(0);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    addGroupWidget(mainBodySwitchWidget);
    addGroupWidget(mainBodyWidget);
}

void ImageSearchSettingCard::init_checkbox()
{
    // The grid follows the fixed table: a stored map of an older version, or
    // one edited by hand, neither reorders the boxes nor adds boxes for
    // names the detector does not know.
    const Json select = setting.value("mainBody_select", Json::object());
    int i = 0;
    grid_layout->setContentsMargins(48, 8, 15, 12);
    for (const add_folder::Category& c : add_folder::categories()) {
        const QString name = QString::fromUtf8(c.name);
        auto* box = new CheckBox(name, mainBodyWidget);
        box->setObjectName(name);
        // Set before the connection below, so filling the grid writes nothing. value() hands back
        // a stored entry of whatever type, hence the map check.
        box->setChecked(select.is_object() && flag(select, c.name));
        connect(box, &QCheckBox::stateChanged, this, [this, box](int state) { on_checkbox_state_changed(box, state); });
        // Three boxes to a row: the 17 entries end with i = 16 at row 5, column 1.
        grid_layout->addWidget(box, i / 3, i % 3);
        ++i;
        checkboxes_confirm.insert(name, box);
        checkbox_order << box;
    }
}

void ImageSearchSettingCard::init_switchButton_mainBody()
{
    mainBodySwitchWidget = new QWidget(view);
    mainBodySwitchWidget->setObjectName(QStringLiteral("mainBodySwitchWidget"));
    mainBodySwitchLayout = new QHBoxLayout(mainBodySwitchWidget);
    SwitchButton_mainBody = new SwitchButton(this, IndicatorPosition::RIGHT);
    SwitchButton_mainBody->setOnText(tr("开"));
    SwitchButton_mainBody->setOffText(tr("关"));
    connect(SwitchButton_mainBody, &SwitchButton::checkedChanged, this,
            &ImageSearchSettingCard::onCheckedMainBodyChanged);
    const bool on = flag(setting, "is_mainBody", true);
    SwitchButton_mainBody->setChecked(on);
    // Called directly as well, in case the switch already stood at this value and reported no
    // change; a second run stores the same flag again.
    onCheckedMainBodyChanged(on);
    label_mainBody = new QLabel(tr("主体识别(局部识别)"), mainBodySwitchWidget);
    mainBodySwitchLayout->setContentsMargins(48, 8, 15, 8);
    mainBodySwitchLayout->addWidget(label_mainBody);
    mainBodySwitchLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    mainBodySwitchLayout->addWidget(SwitchButton_mainBody);
    mainBodySwitchLayout->setSizeConstraint(QLayout::SetMinimumSize);
}

void ImageSearchSettingCard::init_switchButton_imageSearch()
{
    SwitchButton_imageSearch = new SwitchButton(this, IndicatorPosition::RIGHT);
    SwitchButton_imageSearch->setOnText(tr("开"));
    SwitchButton_imageSearch->setOffText(tr("关"));
    connect(SwitchButton_imageSearch, &SwitchButton::checkedChanged, this,
            &ImageSearchSettingCard::onCheckedChangedImageSearch);
    const bool on = flag(setting, "is_imageSearch", true);
    SwitchButton_imageSearch->setChecked(on);
    // Runs after the subject switch is set up and so has the final word on the rows: with
    // `is_mainBody` 1 and `is_imageSearch` 0, the earlier step enabled the boxes and this call
    // disables them.
    onCheckedChangedImageSearch(on);
}

void ImageSearchSettingCard::on_checkbox_state_changed(CheckBox* box, int state)
{
    const QString category = box->objectName();
    // This finds the box that sent the signal; it already has that state, so no further signal
    // follows.
    if (CheckBox* own = checkboxes_confirm.value(category))
        own->setChecked(state != 0);
    Json record = stored_setting();
    // The lookup creates a missing key as null; like any other value that is not a map, it is
    // replaced before the category is set.
    if (!record["mainBody_select"].is_object())
        record["mainBody_select"] = Json::object();
    record["mainBody_select"][category.toStdString()] = state == 0 ? 0 : 1;
    store_setting(record);
}

void ImageSearchSettingCard::onCheckedMainBodyChanged(bool isChecked)
{
    mainBodyWidget->setEnabled(isChecked);
    Json record = stored_setting();
    record["is_mainBody"] = isChecked ? 1 : 0;
    store_setting(record);
}

// The subject rows depend on two flags: with picture search on and `is_mainBody` 0 the switch row
// is usable while the boxes stay disabled. Switching off leaves `is_mainBody` and the categories
// as stored, so the choice is back when the search is switched on again.
void ImageSearchSettingCard::onCheckedChangedImageSearch(bool isChecked)
{
    Json record = stored_setting();
    setExpand(isChecked);
    if (isChecked) {
        mainBodySwitchWidget->setEnabled(true);
        mainBodyWidget->setEnabled(flag(record, "is_mainBody"));
    } else {
        mainBodySwitchWidget->setEnabled(false);
        mainBodyWidget->setEnabled(false);
    }
    record["is_imageSearch"] = isChecked ? 1 : 0;
    store_setting(record);
}

void ImageSearchSettingCard::update_checkbox()
{
    const Json record = stored_setting();
    // A copy: setChecked below can start on_checkbox_state_changed, which rewrites the stored
    // record during the loop without touching this iteration. A category absent from the map
    // leaves its box as it is.
    const Json select = record.value("mainBody_select", Json::object());
    if (select.is_object()) {
        for (auto it = select.begin(); it != select.end(); ++it) {
            // A name without a box (an older or edited record) is skipped.
            if (CheckBox* box = checkboxes_confirm.value(QString::fromStdString(it.key())))
                box->setChecked(flag(select, it.key().c_str()));
        }
    }
    SwitchButton_mainBody->setChecked(flag(record, "is_mainBody"));
}
