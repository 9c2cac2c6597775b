#include "modules/ui_manager/image_widgets/export_close.h"

#include "fluent/buttons.h"
#include "fluent/message_box.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_widgets/result_export.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace export_close {

namespace {

// How long a stopped export may take to end: it stops between blocks of
// 1 MB, so only a file system that no longer answers takes this long.
constexpr int kStopWaitMs = 10000;

// The box of the held close, while it is up.
QPointer<MessageBoxInfo>& waiting_box()
{
    static QPointer<MessageBoxInfo> box;
    return box;
}

// Stops every running export and waits for them; the files they did not
// copy, each once.
QStringList stop_exports()
{
    const QList<ExportThread*> exports = ExportThread::running();
    for (ExportThread* thread : exports)
        thread->cancel();
    const QDeadlineTimer deadline(kStopWaitMs);
    QStringList missing;
    for (ExportThread* thread : exports) {
        if (!thread->wait(deadline))
            logger().error(QStringLiteral("export_picture: an export did not stop in time"));
        for (const QString& path : thread->not_copied())
            if (!missing.contains(path))
                missing.append(path);
    }
    for (const QString& path : std::as_const(missing))
        logger().error(QStringLiteral("export_picture: not copied, the program was closed: ") + path);
    return missing;
}

int files_left()
{
    int left = 0;
    for (ExportThread* thread : ExportThread::running())
        left += int(thread->not_copied().size());
    return left;
}

QString waiting_text()
{
    return QStringLiteral("还有 %1 个文件正在导出，导出完成后程序会自动退出。\n"
                          "点击“立即退出”会停止导出，未导出的文件会列出来。")
        .arg(files_left());
}

}  // namespace

QString not_copied_text(const QStringList& paths, int max_lines)
{
    QString text = QStringLiteral("以下 %1 个文件没有导出：").arg(paths.size());
    for (qsizetype i = 0; i < paths.size() && i < max_lines; ++i)
        text += QLatin1Char('\n') + paths.at(i);
    if (paths.size() > max_lines)
        text += QStringLiteral("\n……另有 %1 个（完整列表见日志）").arg(paths.size() - max_lines);
    return text;
}

bool hold_close(QWidget* window, bool unattended, std::function<void()> close_again)
{
    if (ExportThread::running().isEmpty())
        return false;
    if (unattended) {
        stop_exports();
        return false;
    }
    if (MessageBoxInfo* open = waiting_box()) {
        open->raise();
        open->activateWindow();
        return true;
    }
    if (window && !window->isVisible())
        window->showNormal();  // closed from the tray: the box needs its window

    auto* box = new MessageBoxInfo(QStringLiteral("正在导出图片"), waiting_text(), window);
    box->setObjectName(QStringLiteral("export_close_box"));
    box->yesButton->setText(QStringLiteral("立即退出"));
    box->cancelButton->setText(QStringLiteral("取消退出"));
    waiting_box() = box;
    QPointer<QWidget> guard(window);
    auto again = std::make_shared<std::function<void()>>(std::move(close_again));
    // The exports' end, or the user's answer, whichever comes first: a state
    // shared by the connections below.
    auto settled = std::make_shared<bool>(false);

    QPointer<MessageBoxInfo> shown(box);
    auto finish = [shown, again, settled, guard](bool insisted) {
        if (*settled)
            return;
        *settled = true;
        waiting_box() = nullptr;
        if (insisted) {
            const QStringList missing = stop_exports();
            if (!missing.isEmpty())
                ui_dialogs::warning(guard, QStringLiteral("导出未完成"), not_copied_text(missing));
        } else if (shown) {
            shown->hide();
            shown->deleteLater();
        }
        if (*again)
            (*again)();
    };
    for (ExportThread* thread : ExportThread::running()) {
        QObject::connect(thread, &QThread::finished, box, [box, finish] {
            if (!ExportThread::running().isEmpty()) {
                box->contentLabel->setText(waiting_text());
                return;
            }
            finish(false);
        });
    }
    QObject::connect(box, &QDialog::accepted, box, [finish] { finish(true); });
    QObject::connect(box, &QDialog::rejected, box, [settled] {
        if (*settled)
            return;
        *settled = true;
        waiting_box() = nullptr;  // the user stays: the exports go on
    });
    return true;
}

}  // namespace export_close
