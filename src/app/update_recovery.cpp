#include "app/update_recovery.h"

#include "modules/libs/log/logger.h"
#include "modules/save_data_processs/atomic_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

namespace {

// Beside the journal: the digest of the journal the user was told about.
QString told_path(const QString& journal)
{
    return journal + QStringLiteral(".told");
}

QByteArray journal_digest(const QString& journal)
{
    QFile file(journal);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("unreadable: ") + file.errorString().toUtf8();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

} // namespace

UpdateRecovery recover_interrupted_update(const QString& program_dir, int timeout_ms)
{
    UpdateRecovery r;
    r.journal = program_dir + QStringLiteral("/update_journal.json");
    r.backup = program_dir + QStringLiteral("/backup_");
    if (!QFileInfo::exists(r.journal)) {
        // Settled since a start that told about it: nothing to remember.
        if (QFileInfo::exists(told_path(r.journal)))
            QFile::remove(told_path(r.journal));
        return r;
    }
    const QString updater = program_dir + QStringLiteral("/updater");
    logger().warning(QStringLiteral("recover_interrupted_update: an update was cut short, asking the updater to repair the installation"));
    QProcess p;
    p.setProgram(updater);
    p.setArguments({QStringLiteral("--recover"), QLatin1String(kUpdaterLaunchToken)});
    p.setWorkingDirectory(program_dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    r.outcome = UpdateRecovery::Outcome::Failed;
    if (!p.waitForStarted(10000)) {
        r.reason = QStringLiteral("%1: %2").arg(updater, p.errorString());
    } else if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(5000);
        r.reason = QStringLiteral("the updater did not finish in time");
    } else {
        const QString said = QString::fromLocal8Bit(p.readAll()).trimmed();
        const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok && !QFileInfo::exists(r.journal)) {
            r.outcome = UpdateRecovery::Outcome::Repaired;
        } else if (ok) {
            // The new program, started by the updater that watches it.
            r.outcome = UpdateRecovery::Outcome::InHand;
        } else {
            r.reason = said.isEmpty() ? QStringLiteral("the updater ended with status %1").arg(p.exitCode()) : said;
        }
    }
    if (r.outcome == UpdateRecovery::Outcome::Failed)
        logger().error(QStringLiteral("recover_interrupted_update: ") + r.reason);
    return r;
}

bool running_program_replaced(const QString& path)
{
    struct stat running {};
    struct stat on_disk {};
    // /proc/self/exe stands for the file this process was made from, even
    // once its name has been given to another file.
    if (path.isEmpty() || ::stat("/proc/self/exe", &running) != 0
        || ::stat(QFile::encodeName(path).constData(), &on_disk) != 0)
        return false;
    return running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino;
}

QString update_recovery_notice(const UpdateRecovery& recovery)
{
    if (recovery.outcome != UpdateRecovery::Outcome::Failed)
        return {};
    const QByteArray digest = journal_digest(recovery.journal);
    QFile told(told_path(recovery.journal));
    if (told.open(QIODevice::ReadOnly) && told.readAll() == digest)
        return {};
    const QString backup = QFileInfo(recovery.backup).isDir()
                               ? QStringLiteral("更新前的版本备份在：%1（已保留，未作改动）").arg(recovery.backup)
                               : QStringLiteral("没有找到更新前的版本备份（%1 不存在）").arg(recovery.backup);
    const QString text = QStringLiteral("上次中断的更新无法检查，程序文件夹可能不完整。更新记录：%1\n%2\n"
                                        "如果程序运行不正常，请用备份中的文件恢复程序文件夹。\n\n%3")
                             .arg(recovery.journal, backup, recovery.reason);
    QString error;
    // Not remembered: told again at the next start, which is better than never.
    if (!write_file_atomically(told_path(recovery.journal), digest, &error))
        logger().error(QStringLiteral("update_recovery_notice: ") + error);
    logger().warning(QStringLiteral("update recovery: the user is told: ") + text);
    return text;
}
