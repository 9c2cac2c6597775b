/*
 * Loads the stored settings into the dialog, writes the switches back on a close event, keeps the
 * section list and the scroll position in step, and runs the dialog's side of a data-folder move.
 * Loading and storing both go through setting_change_value, but the folders are only loaded. A
 * move passes through checks, a hold on the other data users, a question and a stop before its
 * plan goes to a ProcessWindowMove. Its end arrives in the static relocation_ended(), which may
 * run after this dialog is gone and so looks up the settings dialogs among the top-level widgets.
 */
#include "window_settings.h"

#include "move_files_thread.h"
#include "process_window_move.h"
#include "relocation_host.h"

#include "fluent/message_box.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"
#include "platform/file_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QScrollBar>
#include <QUrl>

#include <cmath>
#include <iostream>

namespace {

// A value of another type, null included, becomes an empty string; get<std::string>() would throw
// on it.
QString text_of(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Invalid UTF-8 is replaced here, because the default handler throws and a log line must not break
// loading or storing.
std::string dump(const Json& v)
{
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// Numbers are held within ±2^30 so that the cast to int cannot overflow: 5000000000 gives
// 1073741824 and -2.7 gives -2. Texts are not clamped; one outside the range of int fails to parse
// and gives the fallback.
int SettingsWindow::integer_value(const Json& value, int fallback)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // An unsigned value is capped while still unsigned, since one above the long long maximum
        // could turn negative in the cast and end up at the wrong limit.
        const long long v = value.is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                             value.get<unsigned long long>(), 1u << 30))
                                                       : value.get<long long>();
        return static_cast<int>(std::clamp<long long>(v, -(1LL << 30), 1LL << 30));
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN passes through std::clamp unchanged, and converting it to int is undefined
        // behaviour.
        if (!std::isfinite(d))
            return fallback;
        return static_cast<int>(std::clamp(std::trunc(d), -1073741824.0, 1073741824.0));
    }
    if (value.is_string()) {
        bool ok = false;
        // The whole trimmed text must be a decimal integer: " 24 " gives 24, while "24h" and "2.5"
        // give the fallback.
        const int v = QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok, 10);
        return ok ? v : fallback;
    }
    return fallback;
}

// setupUi() has to come first because it creates the widgets used below. set_setting_value() comes
// last: it needs setting_change_value, and the spin box minimum must stand so that a stored 0 is
// shown as 1.
SettingsWindow::SettingsWindow() : QDialog(nullptr)
{
    setupUi(this);
    setFixedSize(size());
    _blockSignals = false;
    setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
    // The order must match the rows of listWidget: section() takes the row as an index here and
    // looks the widget up by this object name.
    widget_list = {QStringLiteral("widget_main"), QStringLiteral("widget_auto"), QStringLiteral("widget_folder_manager"),
                   QStringLiteral("widget_file_format"), QStringLiteral("widget_plan")};
    listWidget->setFocusPolicy(Qt::NoFocus);
    // The bar is only hidden; its value still drives the section list, and a click on a section
    // still moves it.
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Zero hours would make a rescan due at every check.
    scan_time_spinBox->setMinimum(1);
    connect(scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this, &SettingsWindow::_onValueChanged);
    connect(listWidget, &QListWidget::itemClicked, this, &SettingsWindow::_onItemClicked);
    connect(pushButton_5, &QPushButton::clicked, this, [this] { open_folder(thumbnail_folder); });
    connect(pushButton_6, &QPushButton::clicked, this, [this] { open_folder(data_index_folder); });
    connect(pushButton_2, &QPushButton::clicked, this, [this] { open_folder(temp_folder); });
    connect(pushButton_7, &QPushButton::clicked, this, &SettingsWindow::change_all_data_folder);
    connect(pushButton_8, &QPushButton::clicked, this, [this] { open_folder(all_data_folder); });
    set_setting_value();
}

// A missing or unusable setting falls back to its default: window flag off, every other switch on,
// 24 hours between scans.
void SettingsWindow::set_setting_value()
{
    const Json flags = setting_change_value->get_value("set_Window_Flags");
    const Json close_window = setting_change_value->get_value("close_window");
    Window_Flag->setChecked(integer_value(flags, 0) != 0);
    std::cout << "set_setting_value " << dump(flags) << " " << dump(close_window) << std::endl;
    // right1 and right2 show one setting between them: 0 checks right1, any other number checks
    // right2. get_setting_value() reads only right2 back.
    if (integer_value(close_window, 1) != 0) {
        right1->setChecked(false);
        right2->setChecked(true);
    } else {
        right1->setChecked(true);
        right2->setChecked(false);
    }
    const int scan = integer_value(setting_change_value->get_value("SCAN"), 1);
    const int scan_time = integer_value(setting_change_value->get_value("SCAN_TIME"), 24);
    const Json next = setting_change_value->get_value("NEXT_SCAN_TIME");
    // Only a missing time is filled in, so opening the dialog does not postpone a scan already
    // scheduled. The time is stored in seconds since the epoch with a fraction; with 24 hours it
    // lies 86400 seconds ahead. The product is taken in qint64 because a large stored hour count
    // times 3600 would overflow an int.
    if (next.is_null()) {
        const double when = QDateTime::currentDateTime().addSecs(qint64(std::max(1, scan_time)) * 3600)
                                .toMSecsSinceEpoch() / 1000.0;
        setting_change_value->set_value("NEXT_SCAN_TIME", when);
    }
    scan_switch->setChecked(scan != 0);
    scan_time_spinBox->setValue(scan_time);
    thumbnail_checkBox->setChecked(integer_value(setting_change_value->get_value("thumbnail_Switch"), 1) != 0);
    show_folders(stored_folders());
    user_plan->setChecked(integer_value(setting_change_value->get_value("USER_EXPERIENCE_PLAN"), 1) != 0);
}

// The values fill Folders by position, so their order has to follow that of its members: data root
// first, then thumbnails, index and temp.
relocation::Folders SettingsWindow::stored_folders() const
{
    return {text_of(setting_change_value->get_value("all_data_folder")),
            text_of(setting_change_value->get_value("thumbnail_folder")),
            text_of(setting_change_value->get_value("data_index_folder")),
            text_of(setting_change_value->get_value("temp_folder"))};
}

// Changes only what is displayed. Nothing is stored from these fields, though open_folder() reads
// its path from them.
void SettingsWindow::show_folders(const relocation::Folders& folders)
{
    thumbnail_folder->setText(folders.thumbnail_folder);
    data_index_folder->setText(folders.data_index_folder);
    temp_folder->setText(folders.temp_folder);
    all_data_folder->setText(folders.all_data_folder);
}

void SettingsWindow::get_setting_value()
{
    // The folder settings are not among them: they change only through a
    // relocation, which stores them when every file has moved.
    Json values = Json::object();
    values["set_Window_Flags"] = Window_Flag->isChecked() ? 1 : 0;
    values["close_window"] = right2->isChecked() ? 1 : 0;
    values["SCAN"] = scan_switch->isChecked() ? 1 : 0;
    values["SCAN_TIME"] = scan_time_spinBox->value();
    values["thumbnail_Switch"] = thumbnail_checkBox->isChecked() ? 1 : 0;
    values["USER_EXPERIENCE_PLAN"] = user_plan->isChecked() ? 1 : 0;
    std::cout << "get_setting_value " << dump(values) << std::endl;
    // Each key is stored by its own call, so the settings are not replaced as a whole and keys
    // absent from `values` are not written here.
    for (auto it = values.begin(); it != values.end(); ++it)
        setting_change_value->set_value(it.key(), it.value());
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    get_setting_value();
    event->accept();
}

// Gives nullptr for a row outside the list, such as the -1 QListWidget::row() returns for an
// unknown item, and when no child has that name. Callers have to check.
QWidget* SettingsWindow::section(int row) const
{
    if (row < 0 || row >= widget_list.size())
        return nullptr;
    return findChild<QWidget*>(widget_list.at(row));
}

void SettingsWindow::_onItemClicked(QListWidgetItem* item)
{
    QWidget* widget = section(listWidget->row(item));
    if (!widget)
        return;
    // Moving the slider emits valueChanged at once. Without the flag _onValueChanged() would
    // select the first visible section, which is the wrong row when a section near the end cannot
    // scroll up to the top.
    _blockSignals = true;
    scrollArea->verticalScrollBar()->setSliderPosition(widget->pos().y());
    _blockSignals = false;
}

void SettingsWindow::_onValueChanged(int)
{
    if (_blockSignals)
        return;
    // The first section in list order with any part in view wins, even if only its last pixels
    // show. setCurrentRow() does not emit itemClicked, so this does not scroll back.
    for (int i = 0; i < widget_list.size(); ++i) {
        QWidget* widget = section(i);
        if (widget && !widget->visibleRegion().isEmpty()) {
            listWidget->setCurrentRow(i);
            return;
        }
    }
}

void SettingsWindow::open_folder(QLineEdit* folder_path)
{
    const QString path = folder_path->text();
    if (!path.isEmpty() && QFileInfo(path).isDir())
        file_manager::open_url(QUrl::fromLocalFile(path));
}

// The existence test only adds a log line; the answer comes from relocation::is_folder_empty() in
// either case.
bool SettingsWindow::is_folder_empty(const QString& folder_path) const
{
    if (!QFileInfo::exists(folder_path))
        std::cout << "文件夹 " << folder_path.toStdString() << " 不存在" << std::endl;
    return relocation::is_folder_empty(folder_path);
}

void SettingsWindow::change_all_data_folder()
{
    // The job is looked up by key in the shared job list, so a move started from another settings
    // dialog is found too.
    if (BackgroundJobs::instance().find(QString::fromLatin1(MoveFilesThread::kJobKey))) {
        new MessageBoxInfo(QStringLiteral("提示"), QStringLiteral("数据正在迁移中，请等待完成"), this);
        return;
    }
    const relocation::DataUsers& users = relocation::data_users();
    // The callbacks in DataUsers may be unset, so each is tested before its call; without `busy`
    // there is no refusal.
    const auto refusal = [&users]() { return users.busy ? users.busy() : QString(); };
    if (const QString why = refusal(); !why.isEmpty()) {
        new MessageBoxInfo(QStringLiteral("提示"), why, this);
        return;
    }
    // While the user chooses, nothing the program starts by itself (the
    // scheduled rescan) may begin; the hold ends here unless a move starts.
    struct Hold {
        const relocation::DataUsers& users;
        bool on = false;
        void set(bool value)
        {
            if (users.hold)
                users.hold(value);
            on = value;
        }
        // Every early return after hold.set(true) releases the hold here. Paths on which a restart
        // ends it clear `on` directly, without calling set(), so that it is not released a second
        // time.
        ~Hold()
        {
            if (on)
                set(false);
        }
    } hold{users};
    hold.set(true);
    const relocation::Folders current = stored_folders();
    QString start = current.all_data_folder;
    // An unset data root, or one that is no longer a folder, makes the chooser open in the home
    // folder.
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString chosen = ui_dialogs::existing_directory(this, QStringLiteral("选择文件夹"), start);
    if (chosen.isEmpty())
        return;
    // The chosen folder is checked before the question: a person is not
    // asked to confirm a move that is then refused.
    if (!is_folder_empty(chosen)) {
        // Not empty, not a folder, or not to be read: the box says which.
        const QString why = relocation::target_refusal(chosen);
        new MessageBoxInfo(QStringLiteral("提示"), why.isEmpty() ? QStringLiteral("这是非空文件夹，请选择空的文件夹") : why,
                           this);
        return;
    }
    relocation::Plan plan;
    // An empty text means the move is possible and `plan` is filled for the window below;
    // otherwise the text is the refusal to show.
    if (const QString why = relocation::prepare(current, chosen, &plan); !why.isEmpty()) {
        new MessageBoxInfo(QStringLiteral("提示"), why, this);
        return;
    }
    if (!ui_dialogs::confirm(this, QStringLiteral("提示"), QStringLiteral("是否切换到新的文件夹？")))
        return;
    // The dialogs took their time: a job the user started before the hold
    // may be running now.
    if (const QString why = refusal(); !why.isEmpty()) {
        new MessageBoxInfo(QStringLiteral("提示"), why, this);
        return;
    }
    // Nothing may hold a file under the data root while it moves.
    if (users.stop) {
        // When stopping is refused, the users are restarted before the message appears, and the
        // destructor is kept from releasing the hold again.
        if (const QString why = users.stop(); !why.isEmpty()) {
            if (users.restart)
                users.restart();
            hold.on = false;
            new MessageBoxInfo(QStringLiteral("提示"), why, this);
            return;
        }
    } else {
        logger().warning(QStringLiteral("change_all_data_folder: no data users installed; moving without stopping them"));
    }
    // From here the restart at the move's end ends the hold.
    hold.on = false;
    auto* window = new ProcessWindowMove(plan);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // An earlier window may already have deleted itself on close; the QPointer is then null and
    // nothing is deleted twice.
    if (process_move_file)
        process_move_file->deleteLater();
    process_move_file = window;
    // The end is taken on the mover, which the application owns: by then the
    // window may be hidden and this dialog closed or replaced.
    connect(window, &ProcessWindowMove::moverCreated, this, [](MoveFilesThread* mover) {
        // The receiver is the job list and not this dialog, so the connection outlasts the dialog.
        // The receiver also decides which thread the slot runs in, and relocation_ended() touches
        // widgets, so that has to be the GUI thread.
        connect(mover, &MoveFilesThread::moveFinished, &BackgroundJobs::instance(), &SettingsWindow::relocation_ended);
    });
    window->setWindowModality(Qt::ApplicationModal);
    // show() returns at once: this function ends while the move goes on, and only the modality
    // keeps the user from the other windows.
    window->show();
}

void SettingsWindow::relocation_ended(bool ok, int failed, const QString& error, const QStringList& failed_files)
{
    // Qt does not support exceptions leaving a slot, so a standard one ends in the log.
    try {
        const relocation::DataUsers& users = relocation::data_users();
        if (users.restart)
            users.restart();
        else if (users.hold)
            users.hold(false);
        // Every settings dialog's fields follow what the settings name now: the
        // new folders after a completed relocation, the old ones otherwise.
        SettingsWindow* shown = nullptr;
        // SettingsWindow is built without a parent, so each instance is in this list, hidden ones
        // included. All get their fields refreshed, but only a visible one may carry the message
        // box.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* settings = qobject_cast<SettingsWindow*>(widget);
            if (!settings)
                continue;
            settings->show_folders(settings->stored_folders());
            if (!shown && settings->isVisible())
                shown = settings;
        }
        if (ok)
            return;
        QString text = error;
        if (failed > 0) {
            // Keeps the box to a readable height: of 13 failed files the first 10 are listed,
            // followed by a line giving the total of 13.
            QStringList listed = failed_files.mid(0, 10);
            if (failed_files.size() > listed.size())
                listed << QStringLiteral("……（共 %1 个）").arg(failed_files.size());
            text += QLatin1Char('\n') + listed.join(QLatin1Char('\n'));
        }
        // Over the settings dialog the user sees, else over the program's window.
        const QString title = QStringLiteral("迁移失败");
        if (shown)
            new MessageBoxInfo(title, text, shown);
        else if (users.tell)
            users.tell(title, text);
        else
            new MessageBoxInfo(title, text);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("relocation_ended: ") + QString::fromUtf8(e.what()));
    }
}
