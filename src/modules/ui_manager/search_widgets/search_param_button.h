#pragma once
// The top-k and score threshold button of the result filter bar. Its text
// shows the stored pair ("前120, 评分>=30  "); its menu holds one panel with
// two spin boxes and "确定". Confirming stores the pair in the setting
// "search_param", rewrites the text, emits search_param(1) and closes the menu.
//
// The text tells what the results on show were searched with: a picture
// search applies both values; a description search applies the count but no
// minimum score (its hits go down to 0, "前120, 评分>=0", the score row of
// the panel greyed); the file-name, text and colour searches list every
// match ("全部结果", the button greyed).

#include "fluent/buttons.h"

#include <QWidget>

#include <utility>

class BodyLabel;
class CompactSpinBox;
class PrimaryPushButton;
class QHBoxLayout;
class QVBoxLayout;
class RoundMenu;
class SettingChangeValue;

class TopKWidget : public QWidget
{
    Q_OBJECT
public:
    TopKWidget(int TOP_K, int PERCENT, QWidget* parent = nullptr);

    // (top-k, score) as the spin boxes hold them.
    std::pair<int, int> get_values() const;

    QVBoxLayout* layout;
    QHBoxLayout* h_layout1;
    QHBoxLayout* h_layout2;
    BodyLabel* label1;
    CompactSpinBox* top_k_spinbox;
    BodyLabel* label2;
    BodyLabel* label3;
    CompactSpinBox* similarity_spinbox;
    BodyLabel* label4;
    PrimaryPushButton* button_box;
};

class SearchParamButton : public TransparentDropDownToolButton
{
    Q_OBJECT
public:
    explicit SearchParamButton(QWidget* parent = nullptr);

    void setup_menu();
    void confirm_top_k();

    // What the search on show applies of the two values.
    enum class Rules { TopKAndScore, TopKOnly, None };
    void set_rules(Rules rules);
    Rules rules() const { return rules_; }

    static QString button_text(int top_k, int percent);
    static constexpr int kDefaultTopK = 120;
    static constexpr int kDefaultPercent = 30;

    SettingChangeValue* setting_subject = nullptr;
    RoundMenu* menu1 = nullptr;
    TopKWidget* top_k_widget = nullptr;

signals:
    void search_param(int value);

private:
    // The text for the stored pair under the current rules.
    void refresh_text();

    Rules rules_ = Rules::TopKAndScore;
    int top_k_ = kDefaultTopK;
    int percent_ = kDefaultPercent;
};
