/*
 * Shows a stored result count and minimum score on a drop-down button and lets the user change
 * both in a panel inside its menu. Building the button reads the pair from the setting and hands
 * it to the panel's spin boxes. A click on the panel's button leads to confirm_top_k(), which
 * writes the setting, updates the button's own copy and announces the change by signal.
 * set_rules() works on the same pair without altering it: it changes just how the pair is shown
 * and which controls respond.
 */
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include "fluent/inputs.h"
#include "fluent/labels.h"
#include "fluent/round_menu.h"
#include "modules/libs/log/console_line.h"
#include "modules/settings/setting_change_value.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// A whole number stored under `key`, or the fallback when the map lacks it or
// holds something else (a settings file edited by hand).
int stored_int(const Json& map, const char* key, int fallback)
{
    if (!map.is_object())
        return fallback;
    const auto it = map.find(key);
    if (it == map.end())
        return fallback;
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        // The range is tested on the 64-bit value, before narrowing: 3000000000 gives the fallback
        // instead of a wrapped int.
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return int(v);
    } else if (it->is_number_float()) {
        const double v = it->get<double>();
        // A float counts if it is whole: 120.0 gives 120, while 120.5 gives the fallback. The 2e9
        // bound keeps the value inside int, since converting a double that does not fit is
        // undefined.
        if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 2e9)
            return int(v);
    }
    return fallback;
}

}  // namespace

TopKWidget::TopKWidget(int TOP_K, int PERCENT, QWidget* parent) : QWidget(parent)
{
    setFixedSize(350, 150);
    layout = new QVBoxLayout;
    h_layout1 = new QHBoxLayout;
    label1 = new BodyLabel(QStringLiteral("搜索最相似的前"), this);
    top_k_spinbox = new CompactSpinBox;
    // The range goes in before the value, because a spin box holds its value within the range it
    // has at that moment.
    top_k_spinbox->setRange(1, 10000000);
    top_k_spinbox->setValue(TOP_K);
    label2 = new BodyLabel(QStringLiteral("个结果"), this);
    h_layout1->addWidget(label1);
    h_layout1->addWidget(top_k_spinbox);
    h_layout1->addWidget(label2);
    layout->addLayout(h_layout1);

    h_layout2 = new QHBoxLayout;
    label3 = new BodyLabel(QStringLiteral("其中相似度评分大于"), this);
    similarity_spinbox = new CompactSpinBox;
    similarity_spinbox->setRange(1, 100);
    similarity_spinbox->setValue(PERCENT);
    label4 = new BodyLabel(QStringLiteral("的才显示"), this);
    h_layout2->addWidget(label3);
    h_layout2->addWidget(similarity_spinbox);
    h_layout2->addWidget(label4);
    layout->addLayout(h_layout2);

    button_box = new PrimaryPushButton(QStringLiteral("确定"));
    button_box->setMaximumSize(300, 30);
    layout->addWidget(button_box);
    // Installing the layout also makes the panel the parent of the spin boxes and the button,
    // which were created without one.
    setLayout(layout);
}

std::pair<int, int> TopKWidget::get_values() const
{
    return {top_k_spinbox->value(), similarity_spinbox->value()};
}

SearchParamButton::SearchParamButton(QWidget* parent) : TransparentDropDownToolButton(parent)
{
    setObjectName(QStringLiteral("搜索参数"));
    setCursor(Qt::PointingHandCursor);
    setMaximumWidth(150);
    setting_subject = &SettingChangeValueFactory::create_setting_change_value();
    menu1 = new RoundMenu(this);
    setMenu(menu1);
    // Comes last: it reads through setting_subject and adds the panel to menu1, so both must be
    // set by now.
    setup_menu();
}

QString SearchParamButton::button_text(int top_k, int percent)
{
    return QStringLiteral("前") + QString::number(top_k) + QStringLiteral(", 评分>=") + QString::number(percent)
           + QStringLiteral("  ");
}

void SearchParamButton::setup_menu()
{
    const Json param = setting_subject->get_value("search_param");
    top_k_ = stored_int(param, "TOP_K", kDefaultTopK);
    percent_ = stored_int(param, "PERCENT", kDefaultPercent);
    setText(button_text(top_k_, percent_));
    top_k_widget = new TopKWidget(top_k_, percent_, this);
    menu1->addWidget(top_k_widget, false);
    connect(top_k_widget->button_box, &QPushButton::clicked, this, &SearchParamButton::confirm_top_k);
}

void SearchParamButton::confirm_top_k()
{
    const auto [top_k, percent] = top_k_widget->get_values();
    // Starts from an empty object, so other keys held under "search_param" are not carried over.
    Json param = Json::object();
    param["TOP_K"] = top_k;
    param["PERCENT"] = percent;
    // The setting and the two members are written before the signal goes out, so a directly
    // connected slot finds the new pair.
    setting_subject->set_value("search_param", param);
    top_k_ = top_k;
    percent_ = percent;
    refresh_text();
    oriventa::console_line(QStringLiteral("前:") + QString::number(top_k) + QStringLiteral(", 评分>=")
                           + QString::number(percent));
    emit search_param(1);
    menu1->close();
}

void SearchParamButton::set_rules(Rules rules)
{
    rules_ = rules;
    const bool score_applies = rules == Rules::TopKAndScore;
    // The casts give the list one element type; three different widget classes would not deduce.
    for (QWidget* part : {static_cast<QWidget*>(top_k_widget->label3), static_cast<QWidget*>(top_k_widget->similarity_spinbox),
                          static_cast<QWidget*>(top_k_widget->label4)}) {
        part->setEnabled(score_applies);
        part->setToolTip(score_applies ? QString() : QStringLiteral("文字描述搜索不按相似度评分筛选，显示全部评分的结果"));
    }
    // A disabled button cannot open its menu, so under None the pair cannot be changed.
    setEnabled(rules != Rules::None);
    setToolTip(rules == Rules::None ? QStringLiteral("文件名、图片内文字和颜色搜索列出全部匹配的结果，不按数量和评分筛选")
                                    : QString());
    refresh_text();
}

void SearchParamButton::refresh_text()
{
    switch (rules_) {
    case Rules::TopKAndScore:
        setText(button_text(top_k_, percent_));
        break;
    case Rules::TopKOnly:
        // The score is shown as 0 but percent_ keeps its value: a stored 30 reads as 30 again once
        // the rules return to TopKAndScore.
        setText(button_text(top_k_, 0));
        break;
    case Rules::None:
        setText(QStringLiteral("全部结果  "));
        break;
    }
}
