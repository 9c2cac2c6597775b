#include "modules/libs/download/download_model.h"

#include "fluent/fluent_icon.h"
#include "fluent/info_bar.h"
#include "fluent/theme.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/ui/background_jobs.h"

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

DownloadThread* running_thread(const QStringList& targets, DownloadModel** dialog)
{
    for (const QString& target : targets) {
        const auto it = writers().constFind(target);
        if (it != writers().constEnd() && it->thread && it->thread->isRunning()) {
            *dialog = it->dialog.data();
            return it->thread.data();
        }
    }
    return nullptr;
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

QList<DownloadItem> DownloadModel::items() const
{
    if (targets_.isEmpty())
        return DownloadThread::into_folder(urls, file_path);
    QList<DownloadItem> out;
    for (qsizetype i = 0; i < urls.size(); ++i)
        out.append({QUrl(urls[i]), targets_.value(i)});
    return out;
}

QStringList DownloadModel::target_paths() const
{
    QStringList paths;
    for (const DownloadItem& item : items())
        paths.append(QFileInfo(item.target_path).absoluteFilePath());
    return paths;
}

DownloadModel* DownloadModel::running_dialog(const QStringList& target_paths)
{
    DownloadModel* dialog = nullptr;
    running_thread(target_paths, &dialog);
    return dialog;
}

void DownloadModel::onButtonClicked()
{
    if (!PushButton_download->isNormal() || no_source_)
        return;
    const QStringList targets = target_paths();
    DownloadModel* other = nullptr;
    if (DownloadThread* running = running_thread(targets, &other)) {
        if (other && other != this) {
            // The files are on their way already: show that download.
            other->show();
            other->raise();
            other->activateWindow();
            QTimer::singleShot(0, this, &QDialog::close);
        } else if (!other) {
            follow(running);
        }
        return;
    }

    download_thread = nullptr;
    label_download->setText(QStringLiteral("正在下载中..."));
    PushButton_download->load();
    PushButton_download->run();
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
    DownloadOptions options;
    options.max_bytes = model_source::kMaxModelBytes;
    auto* thread = new DownloadThread(items(), options);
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
}

void DownloadModel::follow(DownloadThread* thread)
{
    download_thread = thread;
    for (auto it = writers().begin(); it != writers().end(); ++it)
        if (it->thread == thread)
            it->dialog = this;
    if (PushButton_download->isNormal()) {
        label_download->setText(QStringLiteral("正在下载中..."));
        PushButton_download->load();
        PushButton_download->run();
    }
    connect(thread, &DownloadThread::progress_signal, this, &DownloadModel::set_progress, Qt::UniqueConnection);
    connect(thread, &DownloadThread::download_finished_signal, this, &DownloadModel::on_download_finished,
            Qt::UniqueConnection);
    connect(thread, &DownloadThread::error_msg, this, &DownloadModel::print_error, Qt::UniqueConnection);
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
    const bool cancelled = download_thread && download_thread->was_cancelled();
    if (cancelled) {
        label_download->setText(QStringLiteral("下载已取消"));
    } else {
        show_tooltip(QStringLiteral("error"), QStringLiteral("下载失败"), msg);
        label_download->setText(QStringLiteral("下载失败, 请联系客服获取"));
        emit download_failed(msg);
    }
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
    if (cancel_on_close_ && download_thread && download_thread->isRunning())
        download_thread->cancel();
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
