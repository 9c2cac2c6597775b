#pragma once
// The settings dialog: window behaviour, scheduled rescans, thumbnails, the
// data folders (with moving the data root) and the user-experience plan.
// It loads every setting when it is built and stores them when it gets a
// close event; the four folder settings change only through a completed
// relocation, which stores them itself.

#include "data_relocation.h"

#include "modules/forms/setting_form.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

class ProcessWindowMove;
class QLineEdit;
class QListWidgetItem;
class SettingChangeValue;

class SettingsWindow : public QDialog, public Ui_Setting
{
    Q_OBJECT
public:
    SettingsWindow();

    void set_setting_value();
    void get_setting_value();
    void open_folder(QLineEdit* folder_path);
    void change_all_data_folder();
    bool is_folder_empty(const QString& folder_path) const;

    // The settings value as an integer: a whole number, a fraction cut
    // toward zero, true/false as 1/0, a decimal text; anything else gives
    // `fallback`.
    static int integer_value(const Json& value, int fallback);

    bool _blockSignals = false;
    SettingChangeValue* setting_change_value = nullptr;
    QStringList widget_list;
    QPointer<ProcessWindowMove> process_move_file;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _onItemClicked(QListWidgetItem* item);
    void _onValueChanged(int value);
    QWidget* section(int row) const;
    void show_folders(const relocation::Folders& folders);
    relocation::Folders stored_folders() const;
    // The end of a relocation, whatever became of its window and of the
    // dialog that started it.
    static void relocation_ended(bool ok, int failed, const QString& error, const QStringList& failed_files);
};
