#pragma once
// The subject-category choice: 18 radio buttons, one per subject category,
// shown inside the drop-down menu of a subject button (the search filters'
// MainBodySelectButtonMain hosts it; it never opens as a window of its own).
//
// A category travels as its button's display text: a click stores that text
// in the setting `main_body_select_value` and then announces it through
// `main_body_label`. Building the panel writes nothing and emits nothing.
//
// The panel checks the button of the stored category when it is built and
// again each time it is shown, so two panels (the main window's and a popup's)
// never show different categories for one setting. A stored text that is no
// button's text counts as "其他", the setting's default.

#include "modules/forms/main_body_select_form.h"

#include <QDialog>
#include <QString>

class QAbstractButton;
class QButtonGroup;
class SettingChangeValue;

class WindowMainBodySelect : public QDialog, public Ui_main_body_Dialog
{
    Q_OBJECT
public:
    explicit WindowMainBodySelect(QWidget* parent = nullptr);

    // The category a stored text stands for: the text itself when a button
    // shows it, otherwise "其他".
    static QString category_for(const QString& stored);

    // Re-reads the setting and checks the matching button (emits nothing).
    void refresh_from_setting();

    QButtonGroup* radioGroup = nullptr;
    SettingChangeValue* setting_subject = nullptr;
    // The setting as last read.
    QString text;

signals:
    void main_body_label(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    // Esc is the host menu's: the menu closes. A dialog's own Esc would
    // hide the panel alone and leave the menu open as an empty box.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void init_product_category();
    void setRadioButtonByText();
    void radioButtonChecked(QAbstractButton* button);
};
