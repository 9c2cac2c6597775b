/*
 * Runs the four-step wizard that collects folders and engine options and emits one job record per
 * folder. The buttons move the step bar, and the bar's signal turns the page and runs that page's
 * entry action. The subject and engine pages store each change at once and are refreshed from the
 * stored record on the way between them. Missing models open a download dialog, which waits for
 * showEvent if it is requested during construction. Starting checks folders, then models, then
 * ids, and stores and emits nothing until all three are settled.
 */
#include "window_add_folder_guide.h"

#include "app_card.h"
#include "setting_card.h"
#include "setting_interface.h"

#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "fluent/inputs.h"
#include "fluent/layouts.h"
#include "fluent/message_box.h"
#include "fluent/step_progress_bar.h"
#include "fluent/switch_button.h"
#include "fluent/teaching_tip.h"
#include "fluent/theme.h"
#include "fluent/views.h"
#include "modules/db_manager/folder_path.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/libs/download/download_model.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QMenu>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace {

// Empty until set_download_dialog_factory fills it; open_download then falls back to
// `DownloadModel::for_files`. As a local static it exists from its first use, whatever the
// start-up order of other globals.
addFolderGuide::DownloadDialogFactory& download_factory()
{
    static addFolderGuide::DownloadDialogFactory factory;
    return factory;
}

QString desktop_folder()
{
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Some accounts have no desktop folder, or a configured one that does not exist; the home
    // folder stands in for both.
    if (desktop.isEmpty() || !QFileInfo(desktop).isDir())
        desktop = QDir::homePath();
    return desktop;
}

// Text or "": get<std::string> would throw on another type, such as the null that a start stores
// when no folder is remembered.
QString json_string(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

} // namespace

// Applies to dialogs opened from now on. The wizard's constructor can already ask for the picture
// models, so a factory meant for that request has to be set before the wizard is built.
void addFolderGuide::set_download_dialog_factory(DownloadDialogFactory factory)
{
    download_factory() = std::move(factory);
}

// The gate may outlive the scanner, so its functions hold a guarded pointer. Once the scanner is
// gone, or if it was null from the start, allocate_id returns 0, which on_pushButton_start_clicked
// treats as a failure. That differs from a gate without allocate_id, where the wizard counts ids
// itself.
addFolderGuide::FolderGate addFolderGuide::gate_for(FolderScanner* scanner)
{
    QPointer<FolderScanner> guard(scanner);
    FolderGate gate;
    gate.allocate_id = [guard]() -> qint64 { return guard ? guard->allocate_folder_id() : 0; };
    gate.release_id = [guard](qint64 id) {
        if (guard)
            guard->release_folder_id(id);
    };
    gate.refusal = [guard](const QString& path) {
        return guard ? guard->refusal_for_new_folder(path) : QString();
    };
    return gate;
}

addFolderGuide::addFolderGuide(const QStringList& picture_list, QWidget* parent, FolderGate gate)
    : QDialog(parent), folder_picture_list(picture_list), gate_(std::move(gate))
{
    setTheme(Theme::DARK);
    setupUi(this);
    setWindowTitle(QStringLiteral("图像识别设置"));
    setWindowFlags(Qt::FramelessWindowHint);
    // Pins the size that the form set in setupUi; init_card_ derives the card width from it.
    setFixedSize(size());
    // The form's sheet is drawn for the dark theme; should the kit switch to
    // light while the wizard is open, the dialog follows with a light twin.
    const QString dark_sheet = styleSheet();
    // Both captures matter: the dark sheet is taken once here, because styleSheet() would return
    // the light one after a switch and the way back would be lost.
    const auto follow_theme = [this, dark_sheet] {
        setStyleSheet(isDarkTheme() ? dark_sheet
                                    : QStringLiteral("background-color: rgb(243, 243, 243);\ncolor: rgb(0, 0, 0);"));
    };
    connect(ThemeNotifier::instance(), &ThemeNotifier::themeChanged, this, follow_theme);
    // Comes before the page setup: init_card_ and init_main_body_switch_buttons take their first
    // values from `setting`, and the change handlers expect the completed record to be stored.
    init_setting_value();
    init_card_();
    init_main_body_switch_buttons();
    // Every page exists before the stored step is selected: its entry action
    // may refresh the engine page.
    init_add_folder();
    init_engine_page();
    init_step_bar_();
    connect(nextButton, &QPushButton::clicked, this, &addFolderGuide::onNextButtonClicked);
    connect(backButton, &QPushButton::clicked, this, &addFolderGuide::onBackButtonClicked);
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
}

// The download dialog is a child: it goes with the wizard, at once (at
// shutdown the wizard is deleted after the event loop has ended, when a later
// deletion would never come); the download itself belongs to the
// application's job owner.
addFolderGuide::~addFolderGuide() = default;

// ---------------------------------------------------------------- steps

void addFolderGuide::init_setting_value()
{
    setting_change_value = &SettingChangeValueFactory::create_setting_change_value();
    last_selected_folder = json_string(setting_change_value->get_value("last_selected_folder"));
    // A finished start stores 2, so the next opening begins on the engine page. Selecting that
    // step runs update_checkbox_switch, which may request the picture models while the constructor
    // is still running.
    CurrentStep = add_folder::step_value(setting_change_value->get_value("CurrentStep"));
    const Json stored = setting_change_value->get_value("add_folder_setting");
    setting = add_folder::completed_setting(stored);
    // A first opening stores the defaults; a record of an older version gets
    // the keys it lacks, its own values kept.
    if (!stored.is_object() || stored != setting)
        setting_change_value->set_value("add_folder_setting", setting, true);
}

void addFolderGuide::init_step_bar_()
{
    stepBar->addStep(QStringLiteral("阅读"), FluentIcon::CALENDAR.icon());
    stepBar->addStep(QStringLiteral("主体识别"), FluentIcon::PHOTO.icon());
    stepBar->addStep(QStringLiteral("搜索引擎"), FluentIcon::SEARCH.icon());
    stepBar->addStep(QStringLiteral("开始"), FluentIcon::ACCEPT.icon());
    // Connected before the stored step is selected, so that the bar's change turns the page and
    // runs its entry action.
    connect(stepBar, &StepProgressBar::currentStepChanged, this, &addFolderGuide::setCurrentStep);
    stepBar->setCurrentStep(CurrentStep);
    // A click on a step takes the same route as the buttons: it moves the bar, whose signal calls
    // setCurrentStep.
    for (StepItem* item : stepBar->items())
        connect(item, &StepItem::clicked, stepBar, &StepProgressBar::setCurrentStep);
}

// Reached from the bar's signal and directly from on_pushButton_back_clicked. The first line
// brings the bar along in the direct case; coming from the bar it repeats the value, so the bar
// must not signal an unchanged step or the two would call each other without end.
void addFolderGuide::setCurrentStep(int i)
{
    stepBar->setCurrentStep(i);
    // Pages are 0 to 3. A stored step outside that range leaves the page as it is and runs no
    // entry action.
    if (i < 0 || i > 3)
        return;
    stackedWidget->setCurrentIndex(i);
    if (i == 2)
        update_checkbox_switch();
    else if (i == 3)
        update_card_checkbox_switch();
    else if (i == 0)
        start_countdown();
}

void addFolderGuide::start_countdown()
{
    // Entering the first page again restarts the wait; without stopping the old timer, two of them
    // would count `_count` down at double speed.
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
    }
    _count = 5;
    _time = 1000;
    nextButton->setEnabled(false);
    nextButton->setText(QStringLiteral("下一步(5)"));
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &addFolderGuide::enable_yes_button);
    _timer->start(_time);
}

// Writes the count and then lowers it. From 5, the first tick shows 5 again, the fourth shows 2,
// and the fifth writes 1, reaches 0 and at once replaces the text, so the button opens after about
// 5 seconds.
void addFolderGuide::enable_yes_button()
{
    nextButton->setText(QStringLiteral("下一步(%1)").arg(_count));
    --_count;
    if (_count <= 0) {
        nextButton->setText(QStringLiteral("下一步"));
        nextButton->setEnabled(true);
        if (_timer)
            _timer->stop();
    }
}

void addFolderGuide::onNextButtonClicked()
{
    // Read before the bar moves. The page about to be entered is refreshed from the stored record:
    // leaving 0 updates the subject page, leaving 1 the engine page.
    const int step = stepBar->currentStep();
    if (step == 0)
        update_checkbox_switch();
    else if (step == 1)
        update_card_checkbox_switch();
    stepBar->stepNext();
}

void addFolderGuide::onBackButtonClicked()
{
    // The same rule backwards: from 2 the subject page is refreshed, from 3 the engine page.
    const int step = stepBar->currentStep();
    if (step == 2)
        update_checkbox_switch();
    else if (step == 3)
        update_card_checkbox_switch();
    stepBar->stepBack();
}

// `state` is "success", "warning" or "error"; another word shows nothing. The texts are looked up
// at run time, and one without a translation is shown as it was passed.
void addFolderGuide::show_tooltip(const QString& state, const QString& title, const QString& content)
{
    InfoBarOptions options;
    options.duration = 3000;
    options.parent = this;
    if (state == QStringLiteral("success"))
        InfoBar::success(tr(title.toUtf8().constData()), tr(content.toUtf8().constData()), options);
    else if (state == QStringLiteral("warning"))
        InfoBar::warning(tr(title.toUtf8().constData()), tr(content.toUtf8().constData()), options);
    else if (state == QStringLiteral("error"))
        InfoBar::error(tr(title.toUtf8().constData()), tr(content.toUtf8().constData()), options);
}

void addFolderGuide::showBottomTip()
{
    TeachingTipOptions options;
    options.isClosable = true;
    options.tailPosition = TeachingTipTailPosition::TOP;
    options.duration = 3000;
    options.parent = this;
    TeachingTip::create(toolButton_tips, QStringLiteral("提示"),
                        QStringLiteral("建议分开成多个文件夹入库，这样可以在搜索范围中选择不同的文件夹搜索，\n"
                                       "也就是分类搜索，也可以汇总一起搜索"),
                        InfoBarIcon::SUCCESS.icon(), options);
}

void addFolderGuide::createErrorInfoBar()
{
    InfoBarOptions options;
    options.isClosable = true;
    options.position = InfoBarPosition::TOP;
    options.duration = -1;
    options.parent = this;
    Toast::error(QStringLiteral("提示"), QStringLiteral("文件夹为空，请点击添加文件夹按钮"), options);
}

void addFolderGuide::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_flag = true;
        // The frameless window has no title bar to drag, so the offset from its corner to the
        // cursor is kept. With the window at (400, 250) and a press at (500, 300) it is (100, 50);
        // a move to (520, 310) puts the window at (420, 260).
        m_Position = event->globalPosition().toPoint() - pos();
        event->accept();
    }
}

void addFolderGuide::mouseMoveEvent(QMouseEvent* event)
{
    if (m_flag) {
        move(event->globalPosition().toPoint() - m_Position);
        event->accept();
    }
}

void addFolderGuide::mouseReleaseEvent(QMouseEvent*)
{
    m_flag = false;
}

// ---------------------------------------------------------------- subject page

void addFolderGuide::init_card_()
{
    flowLayout = new FlowLayout(scrollArea);
    flowLayout->setSpacing(6);
    flowLayout->setContentsMargins(10, 20, 10, 30);
    flowLayout->setAlignment(Qt::AlignVCenter);
    checkboxes.clear();
    // Room for three cards in a row: a form 1000 wide gives (1000 - 100) / 3 = 300 per card, and
    // three of them with two gaps of 6 take 912.
    const int width = (this->width() - 100) / 3;
    for (const add_folder::Category& c : add_folder::categories()) {
        const QString name = QString::fromUtf8(c.name);
        AppCard* card = add_card(AppCard::icon_path(QString::fromUtf8(c.icon)), name, QString::fromUtf8(c.caption),
                                 width);
        checkboxes.insert(name, card);
    }
}

AppCard* addFolderGuide::add_card(const QString& icon, const QString& title, const QString& content, int width)
{
    auto* card = new AppCard(icon, title, content, width, this);
    const Json select = setting.value("mainBody_select", Json::object());
    // Set before the connection, so building the cards does not write to the record.
    card->checkBox->setChecked(add_folder::flag(select, title.toUtf8().constData()));
    connect(card->checkBox, &QCheckBox::stateChanged, this,
            [this, card](int state) { on_checkbox_state_changed(card, state); });
    flowLayout->addWidget(card);
    return card;
}

void addFolderGuide::on_checkbox_state_changed(AppCard* card, int state)
{
    const std::string category = card->checkBox->objectName().toStdString();
    // Read afresh instead of using `setting`, which dates from the opening: storing that copy
    // would undo what the engine page has written since.
    Json record = add_folder::stored_setting();
    if (!record["mainBody_select"].is_object())
        record["mainBody_select"] = Json::object();
    record["mainBody_select"][category] = state == 0 ? 0 : 1;
    add_folder::store_setting(record);
}

void addFolderGuide::init_main_body_switch_buttons()
{
    connect(SwitchButton_mainBody, &SwitchButton::checkedChanged, this, &addFolderGuide::onCheckedChangedMainBody);
    // Called directly so that frame, labels and stored flag are right even if the switch already
    // stood at this value and signals nothing.
    onCheckedChangedMainBody(add_folder::flag(setting, "is_mainBody", true));
}

// Serves the switch's signal and the direct call at start-up; setChecked matters for the second.
// Switching off hides the cards but leaves `mainBody_select` alone, so the chosen categories
// reappear with the next switching on.
void addFolderGuide::onCheckedChangedMainBody(bool isChecked)
{
    SwitchButton_mainBody->setChecked(isChecked);
    if (isChecked) {
        frame_mainBody->show();
        label_mainBody_tips->hide();
        label_mainBody->setText(QStringLiteral("启动主体识别"));
    } else {
        frame_mainBody->hide();
        label_mainBody_tips->show();
        label_mainBody->setText(QStringLiteral("已关闭主体识别"));
    }
    Json record = add_folder::stored_setting();
    record["is_mainBody"] = isChecked ? 1 : 0;
    add_folder::store_setting(record);
}

// Brings the subject page into line with the record and, if picture search is on, asks for its
// models. It runs on the way into the subject page and on entering the engine page, so the request
// can repeat; open_download returns at once when no file is missing.
void addFolderGuide::update_checkbox_switch()
{
    const Json record = add_folder::stored_setting();
    // A copy, so the loop is undisturbed when a changed box makes on_checkbox_state_changed
    // rewrite the stored record.
    const Json select = record.value("mainBody_select", Json::object());
    if (select.is_object()) {
        for (auto it = select.begin(); it != select.end(); ++it) {
            // Names without a card (an older or edited record) are skipped.
            if (AppCard* card = checkboxes.value(QString::fromStdString(it.key())))
                card->checkBox->setChecked(add_folder::flag(select, it.key().c_str()));
        }
    }
    SwitchButton_mainBody->setChecked(add_folder::flag(record, "is_mainBody"));
    if (add_folder::flag(record, "is_imageSearch")) {
        download_model(QString(), add_folder::picture_models());
        frame_6->setEnabled(true);
    } else {
        frame_6->setEnabled(false);
        show_tooltip(QStringLiteral("success"), QStringLiteral("提示"), QStringLiteral("您已选择关闭以图搜图引擎"));
    }
}

void addFolderGuide::update_card_checkbox_switch()
{
    // The engine page is created late in the constructor; until then there is nothing to refresh.
    if (setting_interface)
        setting_interface->update_imageSearch_checkbox();
}

// ---------------------------------------------------------------- folder page

void addFolderGuide::init_add_folder()
{
    connect(pushButton_add_folder, &QPushButton::clicked, this, &addFolderGuide::on_pushButton_add_folder_clicked);
    connect(pushButton_start, &QToolButton::clicked, this, &addFolderGuide::on_pushButton_start_clicked);
    connect(pushButton_back, &QPushButton::clicked, this, &addFolderGuide::on_pushButton_back_clicked);
    pushButton_back->hide();
    pushButton_start->hide();
    ListWidget_folder_list->setAlternatingRowColors(true);
    // The row under the cursor gets selected, so the user sees which folder the menu will delete.
    // The custom policy on the next line is what makes Qt send the signal that show_context_menu
    // answers.
    ListWidget_folder_list->setSelectRightClickedRow(true);
    ListWidget_folder_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ListWidget_folder_list, &QWidget::customContextMenuRequested, this, &addFolderGuide::show_context_menu);
    connect(toolButton_tips, &QToolButton::clicked, this, &addFolderGuide::showBottomTip);
}

void addFolderGuide::on_pushButton_add_folder_clicked()
{
    // A start folder that is gone (a removed drive, a renamed folder) is
    // replaced by the desktop, as a failed choice would be.
    if (last_selected_folder.isEmpty() || !QFileInfo(last_selected_folder).isDir()) {
        if (!last_selected_folder.isEmpty())
            logger().error(QStringLiteral("on_pushButton_add_folder_clicked start folder is gone: ") +
                           last_selected_folder);
        last_selected_folder = desktop_folder();
    }
    const QString chosen =
        ui_dialogs::existing_directory(this, QStringLiteral("选择图片文件夹"), last_selected_folder);
    if (!chosen.isEmpty()) {
        // The parent of the choice is remembered, so the next dialog opens among its siblings:
        // after "/home/u/pics/cats" it starts in "/home/u/pics". A root has no parent and is kept
        // itself.
        QDir dir(QFileInfo(chosen).absoluteFilePath());
        if (!dir.isRoot())
            dir.cdUp();
        last_selected_folder = QDir::cleanPath(dir.absolutePath());
    }
    // Shown even after a cancelled choice, so a start with an empty list is possible;
    // on_pushButton_start_clicked answers it with createErrorInfoBar.
    pushButton_start->show();
    if (chosen.isEmpty())
        return;
    if (QDir(chosen).isRoot()) {
        new MessageBoxInfo(QStringLiteral("提示"), QStringLiteral("盘符识别困难，请选择文件夹"), this);
        return;
    }
    // The resolved form is what gets compared, listed and later stored in the job. The duplicate
    // test is an exact text match, so a raw path would slip past it.
    const QString resolved = resolve_folder_path(chosen);
    if (folder_list.contains(resolved) || folder_picture_list.contains(resolved)) {
        show_tooltip(QStringLiteral("warning"), QStringLiteral("提示"), QStringLiteral("选择的文件夹已经存在，请重新选择"));
        return;
    }
    if (gate_.refusal) {
        // Stored or queued since the wizard opened, or not a folder any more.
        const QString why = gate_.refusal(resolved);
        if (!why.isEmpty()) {
            show_tooltip(QStringLiteral("warning"), QStringLiteral("提示"), why);
            return;
        }
    }
    // Path and list item are appended together: row n of folder_list is row n of the widget, which
    // delete_item relies on.
    folder_list << resolved;
    auto* item = new QListWidgetItem(QIcon(QStringLiteral(":/qfluentwidgets/images/icons/Folder_white.svg")), resolved);
    ListWidget_folder_list->addItem(item);
}

void addFolderGuide::show_context_menu(const QPoint& pos)
{
    // For a scroll area Qt gives this position in viewport coordinates, which is what indexAt
    // expects and why the menu is placed through viewport().
    const QModelIndex index = ListWidget_folder_list->indexAt(pos);
    if (!index.isValid())
        return;
    const int row = index.row();
    QMenu menu(this);
    auto* action = new QAction(QStringLiteral("删除"), &menu);
    connect(action, &QAction::triggered, this, [this, row] { delete_item(row); });
    menu.addAction(action);
    menu.exec(ListWidget_folder_list->viewport()->mapToGlobal(pos));
}

void addFolderGuide::delete_item(int row)
{
    if (row < 0 || row >= folder_list.size())
        return;
    folder_list.removeAt(row);
    // takeItem releases the item from the widget to the caller, so it has to be deleted here.
    delete ListWidget_folder_list->takeItem(row);
}

void addFolderGuide::on_pushButton_back_clicked()
{
    setCurrentStep(1);
}

// Drops folders that have vanished or been refused since they were added. One dropped folder is
// enough for false, even if others remain: the user sees the reasons and has to press start again
// with the shortened list.
bool addFolderGuide::recheck_folders()
{
    QStringList dropped;
    // Backwards, so that a removal does not shift rows still to be visited. With rows 0 and 2
    // gone, 2 is removed first and 0 keeps its place; prepend puts the reasons back in list order.
    for (int row = folder_list.size() - 1; row >= 0; --row) {
        const QString path = folder_list.at(row);
        QString why;
        if (!QFileInfo(path).isDir())
            why = QStringLiteral("文件夹不存在：") + path;
        else if (gate_.refusal)
            why = gate_.refusal(path);
        if (why.isEmpty())
            continue;
        dropped.prepend(why);
        delete_item(row);
    }
    if (dropped.isEmpty())
        return true;
    show_tooltip(QStringLiteral("warning"), QStringLiteral("提示"), dropped.join(QLatin1Char('\n')));
    return false;
}

// Ids for a wizard whose gate has no allocate_id: one above the highest known. Entries of
// folder_picture_list that read as positive numbers seed the list, so "3", "7" and "/pics" give 8.
// The new id is appended, so the next folder gets 9; with no numbers at all, counting starts at 1.
qint64 addFolderGuide::next_id_from_folder_map()
{
    if (folder_id_list.isEmpty()) {
        for (const QString& key : folder_picture_list) {
            bool ok = false;
            const qint64 id = key.toLongLong(&ok);
            if (ok && id > 0)
                folder_id_list << id;
        }
    }
    const qint64 id = folder_id_list.isEmpty() ? 1 : *std::max_element(folder_id_list.begin(), folder_id_list.end()) + 1;
    folder_id_list << id;
    return id;
}

void addFolderGuide::on_pushButton_start_clicked()
{
    // A second click would hand over the same folders again. The flag is set just before the
    // signal, so a start that stops earlier can be repeated.
    if (started_)
        return;
    Json options = add_folder::stored_setting();
    options["scan_or_in"] = "in";
    Json scope = setting_change_value->get_value("selected_search_folder_list");
    if (!scope.is_array())
        scope = Json::array();
    if (folder_list.isEmpty()) {
        createErrorInfoBar();
        return;
    }
    if (!recheck_folders())
        return;
    // The engines chosen need their model files, complete, before any job
    // is handed over: a job without them would fail on every picture.
    const std::vector<const add_folder::ModelSet*> needed = add_folder::sets_needed(options);
    // The names from all needed sets are gathered first, so one message lists them and one dialog
    // fetches them. The start is not resumed after the download; the user presses the button
    // again.
    QStringList missing_names;
    for (const add_folder::ModelSet* set : needed)
        for (const add_folder::ModelFile& file : add_folder::missing_models(*set))
            missing_names << file.name;
    if (!missing_names.isEmpty()) {
        show_tooltip(QStringLiteral("error"), QStringLiteral("提示"),
                     QStringLiteral("缺少模型文件：") + missing_names.join(QStringLiteral("、")));
        open_download(QString(), needed);
        return;
    }

    // Ids counted for an earlier attempt are forgotten, so next_id_from_folder_map seeds itself
    // again from folder_picture_list.
    folder_id_list.clear();
    RecognitionParamList records;
    QList<qint64> allocated;
    for (const QString& path : folder_list) {
        qint64 id = 0;
        if (gate_.allocate_id) {
            id = gate_.allocate_id();
            if (id <= 0) {
                // All or nothing: if the third of three folders gets no id, the first two ids are
                // given back, and nothing has been stored or emitted yet.
                for (qint64 taken : allocated)
                    if (gate_.release_id)
                        gate_.release_id(taken);
                show_tooltip(QStringLiteral("error"), QStringLiteral("提示"), QStringLiteral("无法分配文件夹编号"));
                return;
            }
            allocated << id;
        } else {
            id = next_id_from_folder_map();
        }
        Json record = Json::object();
        record["folder_id"] = id;
        record["folder_path"] = path.toStdString();
        record["folder_time"] = get_update_time(path).toStdString();
        // The options are copied flat beside the folder fields and come last, so an option must
        // not be named `folder_id`, `folder_path` or `folder_time`, or it would overwrite that
        // field.
        for (auto it = options.begin(); it != options.end(); ++it)
            record[it.key()] = it.value();
        records.push_back(std::move(record));
        // The new folder joins the stored search scope unless its path is already there; entries
        // that are not text are passed over and kept.
        const bool listed = std::any_of(scope.begin(), scope.end(), [&](const Json& v) {
            return v.is_string() && v.get<std::string>() == path.toStdString();
        });
        if (!listed)
            scope.push_back(path.toStdString());
    }
    // Stored after the loop, once every folder has its record, so a start that was stopped by a
    // check or a failed id leaves these four values as they were.
    setting_change_value->set_value("CurrentStep", 2);
    setting_change_value->set_value("add_folder_setting", options);
    setting_change_value->set_value("last_selected_folder",
                                    last_selected_folder.isEmpty() ? Json() : Json(last_selected_folder.toStdString()));
    setting_change_value->set_value("selected_search_folder_list", scope, true);
    // Set before the signal: a directly connected slot runs inside emit, and a click delivered
    // meanwhile must not start a second time.
    started_ = true;
    emit add_folder_signal(records);
    close();
}

// ---------------------------------------------------------------- engine page

void addFolderGuide::init_engine_page()
{
    auto* layout = new QVBoxLayout(frame_50);
    // The page's cards read the stored record and write their starting flags back during
    // construction. The two connections follow it, so they answer later changes only.
    setting_interface = new SettingInterface(this);
    connect(setting_interface, &SettingInterface::face_checked_Changed, this, &addFolderGuide::download_face_model);
    connect(setting_interface, &SettingInterface::ocr_checked_Changed, this, &addFolderGuide::download_ocr_model);
    layout->addWidget(setting_interface);
}

void addFolderGuide::download_face_model(bool isChecked)
{
    // Switching off fetches nothing and leaves files already downloaded in place.
    if (isChecked)
        download_model(add_folder::face_models().title, add_folder::face_models());
}

void addFolderGuide::download_ocr_model(bool isChecked)
{
    if (isChecked)
        download_model(add_folder::ocr_models().title, add_folder::ocr_models());
}

// The set's address is used during this call only; open_download copies what it needs into its
// lists.
void addFolderGuide::download_model(const QString& title, const add_folder::ModelSet& set)
{
    open_download(title, {&set});
}

void addFolderGuide::open_download(const QString& title, const std::vector<const add_folder::ModelSet*>& sets)
{
    // Three parallel lists: entry n of each belongs to the same file. Files already present are
    // left out, so a complete set opens no dialog.
    QStringList names;
    QStringList urls;
    QStringList targets;
    for (const add_folder::ModelSet* set : sets) {
        for (const add_folder::ModelFile& file : add_folder::missing_models(*set)) {
            names << file.name;
            urls << add_folder::model_url(*set, file.name);
            targets << add_folder::model_target(file);
        }
    }
    if (names.isEmpty())
        return;
    // One download dialog at a time: the previous one is closed and deleted once control returns
    // to the event loop.
    if (download_model1) {
        download_model1->close();
        download_model1->deleteLater();
    }
    // Without a model host the addresses are empty: the dialog then says so
    // and names the folders for placing the files by hand.
    const DownloadDialogFactory& factory = download_factory();
    QDialog* dialog =
        factory ? factory(title, names, urls, targets) : DownloadModel::for_files(title, names, urls, targets);
    // No dialog means no automatic download, so the message names the model folder for placing the
    // files by hand.
    if (!dialog) {
        logger().error(QStringLiteral("download_model: no model download is available for ") +
                       names.join(QStringLiteral(", ")));
        show_tooltip(QStringLiteral("error"), QStringLiteral("提示"),
                     QStringLiteral("无法下载模型，请将模型文件放入 ") + QDir(add_folder::model_folder()).absolutePath());
        return;
    }
    // Closing only hides the dialog: the download goes on and its success
    // still reaches download_model_success. The wizard keeps the dialog
    // until it opens the next one or goes itself.
    download_model1 = dialog;
    // A dialog of the wizard's (it stands centred on the wizard), keeping
    // its other flags (frameless): of the window types only a dialog's says
    // whose it is (WM_TRANSIENT_FOR on X), which a window manager needs to
    // keep it above the wizard. As a child it goes with the wizard.
    dialog->setParent(this, (dialog->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    // By name: a test's stand-in is another class with the same signal.
    connect(dialog, SIGNAL(download_success()), this, SLOT(download_model_success()));
    // Set while the dialog is still hidden, which setParent ensures: Qt does not apply a new
    // modality to a window already on screen.
    dialog->setWindowModality(Qt::ApplicationModal);
    // The wizard asks for its picture models while it is being built, before
    // it is shown: shown then, the dialog would stand beneath the wizard it
    // blocks, and the wizard would ignore every click with nothing on screen
    // saying why. It waits until the wizard is on screen.
    download_waiting_ = !isVisible();
    if (!download_waiting_)
        show_download();
}

void addFolderGuide::show_download()
{
    // Cleared first, so a later showEvent does not open the same dialog again. The dialog may have
    // gone while it waited, hence the check that follows.
    download_waiting_ = false;
    if (!download_model1)
        return;
    download_model1->show();
    download_model1->raise();
    download_model1->activateWindow();
}

void addFolderGuide::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Once the wizard's own window is mapped, which follows this event.
    if (download_waiting_)
        QTimer::singleShot(0, this, [this] {
            // Asked again because the wizard may have been hidden, or the dialog shown, before the
            // timer fired. If the wizard is hidden, the flag stays set and its next showEvent
            // tries once more.
            if (download_waiting_ && isVisible())
                show_download();
        });
}

// Connected by name in open_download, so a rename here compiles but breaks the connection at run
// time. It reports the finished download and starts no job.
void addFolderGuide::download_model_success()
{
    show_tooltip(QStringLiteral("success"), QStringLiteral("提示"), QStringLiteral("模型下载完成"));
}
