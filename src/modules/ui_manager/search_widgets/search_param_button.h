#pragma once
// The top-k and score threshold button of the result filter bar. Its text
// shows the stored pair ("前120, 评分>=30  "); its menu holds one panel with
// two spin boxes and "确定". Confirming stores the pair in the setting
// "search_param", rewrites the text, emits search_param(1) and closes the menu.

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

    static QString button_text(int top_k, int percent);
    static constexpr int kDefaultTopK = 120;
    static constexpr int kDefaultPercent = 30;

    SettingChangeValue* setting_subject = nullptr;
    RoundMenu* menu1 = nullptr;
    TopKWidget* top_k_widget = nullptr;

signals:
    void search_param(int value);
};
