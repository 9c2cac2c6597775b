#pragma once
// The add-folder wizard: a frameless dialog with four steps (reading notes,
// subject categories, recognition engines, folders). Every choice is stored
// at once in `add_folder_setting`; Start turns the chosen folders into one
// job record each and emits them through `add_folder_signal`, then closes.
//
// The controller builds a new wizard for every opening with the keys of the
// library's folder map and a FolderGate wired to the folder scanner, so that
// new folder ids come from the scanner's one allocator and paths already
// stored or queued are refused.

#include "add_folder_setting.h"

#include "modules/forms/add_folder_guide_form.h"

#include <QDialog>
#include <QMap>
#include <QPoint>
#include <QPointer>
#include <QStringList>

#include <functional>

class AppCard;
class FlowLayout;
class FolderScanner;
class QTimer;
class SettingChangeValue;
class SettingInterface;

class addFolderGuide : public QDialog, public Ui_AddFolderGuide
{
    Q_OBJECT
public:
    // What the wizard needs of the folder scanner.
    struct FolderGate {
        // A new folder id, reserved until its job is queued; 0 when none
        // could be had (the scanner reports why).
        std::function<qint64()> allocate_id;
        // Gives back an id the wizard will not use after all.
        std::function<void(qint64)> release_id;
        // Why a folder cannot be added (stored, queued, missing), or "".
        std::function<QString(const QString& folder_path)> refusal;
    };

    // The gate over the folder scanner's one allocator: ids are reserved
    // there, stored and queued folders are refused.
    static FolderGate gate_for(FolderScanner* scanner);

    // Builds the model-download dialog for missing files, given by name, by
    // address (the addresses are empty without a model host) and by the
    // absolute path each is stored at, in order: the program's DownloadModel
    // unless a test replaces it. The wizard connects its
    // `download_success()` and shows it. An empty factory restores the
    // default.
    using DownloadDialogFactory = std::function<QDialog*(const QString& title, const QStringList& file_names,
                                                         const QStringList& urls, const QStringList& targets)>;
    static void set_download_dialog_factory(DownloadDialogFactory factory);

    explicit addFolderGuide(const QStringList& folder_picture_list = {}, QWidget* parent = nullptr,
                            FolderGate gate = {});
    ~addFolderGuide() override;

    // ---- Steps (dialog).
    void init_setting_value();
    void init_step_bar_();
    void setCurrentStep(int i);
    void enable_yes_button();
    void onNextButtonClicked();
    void onBackButtonClicked();
    void show_tooltip(const QString& state, const QString& title, const QString& content);
    void showBottomTip();
    void createErrorInfoBar();

    // ---- Subject-category page.
    void init_card_();
    AppCard* add_card(const QString& icon, const QString& title, const QString& content, int width);
    void on_checkbox_state_changed(AppCard* card, int state);
    void init_main_body_switch_buttons();
    void onCheckedChangedMainBody(bool isChecked);
    void update_checkbox_switch();
    void update_card_checkbox_switch();

    // ---- Folder page.
    void init_add_folder();
    void on_pushButton_add_folder_clicked();
    void show_context_menu(const QPoint& pos);
    void delete_item(int row);
    void on_pushButton_back_clicked();
    void on_pushButton_start_clicked();

    // ---- Engine page.
    void init_engine_page();
    void download_face_model(bool isChecked);
    void download_ocr_model(bool isChecked);
    void download_model(const QString& title, const add_folder::ModelSet& set);

    SettingInterface* setting_interface = nullptr;
    QList<qint64> folder_id_list;
    QStringList folder_list;
    QStringList folder_picture_list;
    QString last_selected_folder;
    Json setting;
    SettingChangeValue* setting_change_value = nullptr;
    QPoint m_Position;
    bool m_flag = false;
    FlowLayout* flowLayout = nullptr;
    int CurrentStep = 0;
    QMap<QString, AppCard*> checkboxes;
    int _count = 0;
    int _time = 1000;
    QPointer<QTimer> _timer;
    // The model-download dialog opened last, a window of the wizard's own,
    // shown above it once the wizard is on screen. Closing it only hides it;
    // the next one replaces it (deleted later) and the wizard deletes it.
    QPointer<QDialog> download_model1;

public slots:
    // Connected to the download dialog's `download_success()`.
    void download_model_success();

signals:
    void add_folder_signal(const RecognitionParamList& records);

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void start_countdown();
    // Opens the download dialog for the files `names` of `sets` that are
    // missing; nothing when none is.
    void open_download(const QString& title, const std::vector<const add_folder::ModelSet*>& sets);
    // Shows, raises and activates the download dialog.
    void show_download();
    // Drops folders that vanished or became unusable since they were chosen;
    // false (with a warning) when any was dropped.
    bool recheck_folders();
    // Without a scanner wired (the wizard on its own): one past the largest
    // id of the folder map.
    qint64 next_id_from_folder_map();

    FolderGate gate_;
    bool started_ = false;
    // The download dialog waits for the wizard to be shown.
    bool download_waiting_ = false;
};
