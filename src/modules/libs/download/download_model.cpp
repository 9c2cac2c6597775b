#include "modules/libs/download/download_model.h"

#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "fluent/theme.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/model_inference/model_check.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct Writer {
    QPointer<DownloadThread> thread;
    QPointer<DownloadModel> dialog;
};

// Which download writes which file now (GUI thread only).
QHash<QString, Writer>& writers()
{
    static QHash<QString, Writer> map;
    return map;
}

// The download writing `target` now, and the dialog that shows it (null
// when that dialog is gone).
DownloadThread* running_writer(const QString& target, DownloadModel** dialog)
{
    const auto it = writers().constFind(target);
    if (it == writers().constEnd() || !it->thread || !it->thread->isRunning())
        return nullptr;
    *dialog = it->dialog.data();
    return it->thread.data();
}

void print_line(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

DownloadModel::DownloadModel(const QString& model_name, const QStringList& urls_, const QString& file_path_,
                             QWidget* parent)
    : QDialog(parent), urls(urls_), file_path(file_path_.isEmpty() ? model_source::model_folder() : file_path_)
{
    setTheme(Theme::DARK);
    setupUi(this);
    setFixedSize(size());
    setWindowTitle(QStringLiteral("AI模型下载"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    label->setText(QStringLiteral("下载并安装AI") + model_name + QStringLiteral("模型"));
    label_3->setPixmap(FluentIcon::DOWNLOAD.icon(Theme::DARK).pixmap(60, 60));
    connect(PushButton_download, &QPushButton::clicked, this, &DownloadModel::onButtonClicked);
    connect(pushButton_close, &QPushButton::clicked, this, &QDialog::close);
    pushButton_close->setStyleSheet(QStringLiteral("QPushButton:hover {\nbackground-color: rgb(255, 0, 0);}"));
}

DownloadOptions DownloadModel::default_download_options()
{
    DownloadOptions options;
    options.transfer_timeout_ms = kWaitedStallMs;
    options.min_rate_window_ms = kWaitedRateWindowMs;
    options.min_rate_bytes = kWaitedRateBytes;
    options.max_bytes = model_source::kMaxModelBytes;
    // A model whose size the host does not state is installed only once it
    // loads: a connection closed early leaves a model cut short.
    // It looks at the bytes this download holds, in pieces (no copy of the
    // model in memory), and stops at a cancel.
    options.check_unsized = [](int fd, const QString& target, const std::function<bool()>& stopped) {
        const std::string problem = oriventa::model_inference::model_file_problem(
            fd, oriventa::model_inference::protection_key_for(target), stopped);
        if (problem.empty())
            return QString();
        qWarning("downloaded model %s %s", qUtf8Printable(target), problem.c_str());
        return QStringLiteral("不能作为模型载入");
    };
    return options;
}

DownloadModel* DownloadModel::for_models(const QString& model_name, const QStringList& file_names,
                                         const QString& file_path)
{
    return for_models(model_name, file_names, model_source::urls(file_names), file_path);
}

DownloadModel* DownloadModel::for_models(const QString& model_name, const QStringList& file_names,
                                         const QStringList& urls, const QString& file_path)
{
    const bool addressed = urls.size() == file_names.size() &&
                           std::none_of(urls.begin(), urls.end(), [](const QString& url) { return url.isEmpty(); });
    auto* dialog = new DownloadModel(model_name, addressed ? urls : QStringList(), file_path);
    if (!addressed)
        dialog->show_no_source(file_names, {});
    return dialog;
}

DownloadModel* DownloadModel::for_files(const QString& model_name, const QStringList& file_names,
                                        const QStringList& urls, const QStringList& targets)
{
    DownloadModel* dialog = for_models(model_name, file_names, urls, QString());
    if (targets.size() != file_names.size())
        return dialog;
    if (dialog->no_source_)
        dialog->show_no_source(file_names, targets);
    else
        dialog->targets_ = targets;
    return dialog;
}

void DownloadModel::show_no_source(const QStringList& file_names, const QStringList& targets)
{
    // Nothing to download from: say so, and where the files go by hand,
    // folder by folder in the order of the files.
    no_source_ = true;
    QStringList folders;
    QList<QStringList> names_in;
    for (qsizetype i = 0; i < file_names.size(); ++i) {
        const QString folder = targets.size() == file_names.size() ? QFileInfo(targets[i]).absolutePath() : file_path;
        qsizetype at = folders.indexOf(folder);
        if (at < 0) {
            folders.append(folder);
            names_in.append(QStringList());
            at = folders.size() - 1;
        }
        names_in[at].append(file_names[i]);
    }
    QStringList places;
    for (qsizetype i = 0; i < folders.size(); ++i)
        places.append(QStringLiteral("%1 放入文件夹：%2")
                          .arg(names_in[i].join(QStringLiteral("、")), QDir::toNativeSeparators(folders[i])));
    // Folder names are the user's: never read as markup.
    label_2->setTextFormat(Qt::PlainText);
    label_2->setWordWrap(true);
    label_2->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_2->setText(QStringLiteral("未设置模型下载地址（ORIVENTA_MODEL_HOST）。请将 ") +
                     places.join(QStringLiteral("；\n")));
    label_2->setToolTip(label_2->text().toHtmlEscaped());
    PushButton_download->setEnabled(false);
    label_download->setText(QStringLiteral("无法下载"));
}

QList<DownloadItem> DownloadModel::all_items() const
{
    if (targets_.isEmpty())
        return DownloadThread::into_folder(urls, file_path);
    QList<DownloadItem> out;
    for (qsizetype i = 0; i < urls.size(); ++i)
        out.append({QUrl(urls[i]), targets_.value(i)});
    return out;
}

QList<DownloadItem> DownloadModel::items() const
{
    QList<DownloadItem> out;
    for (const DownloadItem& item : all_items())
        if (!followed_.contains(QFileInfo(item.target_path).absoluteFilePath()))
            out.append(item);
    return out;
}

QStringList DownloadModel::target_paths() const
{
    QStringList paths;
    for (const DownloadItem& item : all_items())
        paths.append(QFileInfo(item.target_path).absoluteFilePath());
    return paths;
}

DownloadModel* DownloadModel::running_dialog(const QStringList& target_paths)
{
    for (const QString& target : target_paths) {
        DownloadModel* dialog = nullptr;
        if (running_writer(target, &dialog))
            return dialog;
    }
    return nullptr;
}

void DownloadModel::onButtonClicked()
{
    if (!PushButton_download->isNormal() || no_source_)
        return;
    // Which files of the list other downloads write now (one writer per
    // file), and which dialogs show those downloads.
    const QStringList wanted = target_paths();
    QList<DownloadThread*> running;
    QStringList followed;
    QStringList targets;
    QList<DownloadModel*> shown_by;
    for (const QString& target : wanted) {
        DownloadModel* dialog = nullptr;
        if (DownloadThread* thread = running_writer(target, &dialog)) {
            if (!running.contains(thread))
                running.append(thread);
            if (!shown_by.contains(dialog))
                shown_by.append(dialog);
            followed.append(target);
        } else {
            targets.append(target);
        }
    }
    DownloadModel* other = shown_by.size() == 1 ? shown_by.first() : nullptr;
    if (targets.isEmpty() && other && other != this) {
        // Every file is on its way in another dialog: show that one.
        other->show();
        other->raise();
        other->activateWindow();
        QTimer::singleShot(0, this, &QDialog::close);
        return;
    }

    // This run follows the downloads already writing files of the list and
    // fetches the rest itself; it ends when all of them have ended.
    download_thread = nullptr;
    run_paths_ = wanted;
    followed_ = followed;
    runs_.clear();
    parts_.clear();
    run_errors_.clear();
    verified_.clear();
    run_cancelled_ = false;
    shown_percent_ = -1;
    label_download->setText(QStringLiteral("正在下载中..."));
    PushButton_download->load();
    PushButton_download->run();
    if (targets.isEmpty() && !running.isEmpty()) {
        for (DownloadThread* thread : running)
            follow(thread);
        return;
    }
    QStringList folders;
    if (targets_.isEmpty())
        folders.append(file_path);
    for (const QString& target : targets_)
        if (!folders.contains(QFileInfo(target).absolutePath()))
            folders.append(QFileInfo(target).absolutePath());
    for (const QString& folder : folders) {
        if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
            print_error(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
            return;
        }
    }
    auto* thread = new DownloadThread(items(), download_options);
    for (const QString& target : targets)
        writers().insert(target, {thread, this});
    connect(thread, &QThread::finished, thread, [thread] {
        for (auto it = writers().begin(); it != writers().end();)
            it = (it->thread == thread || !it->thread) ? writers().erase(it) : std::next(it);
    });
    follow(thread);
    BackgroundJobs::instance().adopt_thread(thread, QStringLiteral("download:") + targets.value(0),
                                            [thread] { thread->cancel(); });
    thread->start();
    for (DownloadThread* other_run : running)
        follow(other_run);
}

void DownloadModel::follow(DownloadThread* thread)
{
    if (!download_thread)
        download_thread = thread;
    // A download whose dialog is gone is shown (and, on a close that
    // cancels, stopped) by this one from now on.
    bool ours = false;
    for (auto it = writers().begin(); it != writers().end(); ++it)
        if (it->thread == thread && (!it->dialog || it->dialog == this)) {
            it->dialog = this;
            ours = true;
        }
    runs_.append({thread, thread, ours});
    // What it verifies from now on, and what it had verified before this
    // run began to follow it.
    connect(thread, &DownloadThread::file_verified, this,
            [this](int, const QString& target) { verified_.insert(target); });
    for (const QString& target : thread->verified_paths())
        verified_.insert(target);
    const QStringList paths = thread->target_paths();
    connect(thread, &DownloadThread::file_progress, this, [this, paths](int index, qint64 received, qint64 total) {
        // Every file before `index` is complete.
        for (int i = 0; i < index && i < paths.size(); ++i)
            parts_.insert(paths[i], 1.0);
        if (index >= 0 && index < paths.size())
            parts_.insert(paths[index], total > 0 ? std::clamp(double(received) / double(total), 0.0, 1.0) : 0.0);
        show_percent();
    });
    // Checking a large model takes a moment with no progress to show: say so.
    connect(thread, &DownloadThread::file_checking, this, [this, paths](int index) {
        if (index >= 0 && index < paths.size())
            label_download->setText(QStringLiteral("正在校验 %1 …").arg(QFileInfo(paths[index]).fileName()));
    });
    const QPointer<DownloadThread> guard(thread);
    connect(thread, &DownloadThread::error_msg, this, [this, guard](const QString& message) {
        if (guard && guard->was_cancelled()) {
            if (is_ours(guard))
                run_cancelled_ = true;
        } else if (!run_errors_.contains(message)) {
            run_errors_.append(message);
        }
    });
    // The end is taken from the thread's `finished`, which is sure to come
    // once: a download followed late may have sent its last report already.
    const DownloadThread* id = thread;
    connect(thread, &QThread::finished, this, [this, id] { on_run_ended(id); });
    if (thread->isFinished())
        QTimer::singleShot(0, this, [this, id] { on_run_ended(id); });
}

bool DownloadModel::is_ours(const DownloadThread* thread) const
{
    for (const Run& run : runs_)
        if (run.id == thread)
            return run.ours;
    return false;
}

void DownloadModel::on_run_ended(const DownloadThread* thread)
{
    const qsizetype before = runs_.size();
    runs_.removeIf([thread](const Run& run) { return run.id == thread; });
    if (runs_.size() == before || !runs_.isEmpty())
        return;
    // Every download of the run has ended: success only with every file of
    // this dialog's list verified by one of them (this dialog's own or one
    // it followed) and in place still.
    followed_.clear();
    QStringList missing;
    for (const QString& target : target_paths())
        if (!verified_.contains(target) || !model_source::present(target))
            missing.append(QFileInfo(target).fileName());
    if (missing.isEmpty()) {
        on_download_finished();
    } else if (run_cancelled_) {
        label_download->setText(QStringLiteral("下载已取消"));
        QTimer::singleShot(1000, this, [this] { PushButton_download->reset(); });
    } else {
        QStringList lines = run_errors_;
        lines.append(QStringLiteral("缺少模型文件：") + missing.join(QStringLiteral("、")));
        print_error(lines.join(QLatin1Char('\n')));
    }
}

void DownloadModel::show_percent()
{
    if (run_paths_.isEmpty())
        return;
    double done = 0.0;
    for (const QString& path : std::as_const(run_paths_))
        done += parts_.value(path, 0.0);
    const int percent = std::clamp(int(done / double(run_paths_.size()) * 100.0), 0, 100);
    if (percent != shown_percent_) {
        shown_percent_ = percent;
        set_progress(percent);
    }
}

void DownloadModel::set_progress(int value)
{
    label_download->setText(QStringLiteral("正在下载中...") + QString::number(value) + QStringLiteral("%"));
    PushButton_download->setProgressValue(value);
}

void DownloadModel::on_download_finished()
{
    print_line("Download finished");
    label_download->setText(QStringLiteral("下载完成"));
    emit download_success();
    QTimer::singleShot(1000, this, [this] { PushButton_download->reset(); });
    QTimer::singleShot(3000, this, &QDialog::close);
}

void DownloadModel::print_error(const QString& msg)
{
    show_tooltip(QStringLiteral("error"), QStringLiteral("下载失败"), msg);
    label_download->setText(QStringLiteral("下载失败, 请联系客服获取"));
    emit download_failed(msg);
    QTimer::singleShot(1000, this, [this] { PushButton_download->reset(); });
}

void DownloadModel::show_tooltip(const QString& state, const QString& title, const QString& content)
{
    InfoBarOptions options;
    options.duration = 3000;
    options.parent = this;
    if (state == QLatin1String("success"))
        InfoBar::success(tr(title.toUtf8().constData()), content, options);
    else if (state == QLatin1String("warning"))
        InfoBar::warning(tr(title.toUtf8().constData()), content, options);
    else if (state == QLatin1String("error"))
        InfoBar::error(tr(title.toUtf8().constData()), content, options);
}

void DownloadModel::reject()
{
    // Only the downloads this dialog stands for: one that another dialog
    // shows goes on for that dialog.
    if (cancel_on_close_)
        for (const Run& run : std::as_const(runs_))
            if (run.ours && run.thread && run.thread->isRunning())
                run.thread->cancel();
    QDialog::reject();
}

void DownloadModel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_flag = true;
        m_Position = event->globalPosition().toPoint() - pos();
        event->accept();
    }
}

void DownloadModel::mouseMoveEvent(QMouseEvent* event)
{
    if (m_flag) {
        move(event->globalPosition().toPoint() - m_Position);
        event->accept();
    }
}

void DownloadModel::mouseReleaseEvent(QMouseEvent*)
{
    m_flag = false;
}
