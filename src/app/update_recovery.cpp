#include "app/update_recovery.h"

#include "modules/libs/log/logger.h"

#include <QFileInfo>
#include <QProcess>

bool recover_interrupted_update(const QString& program_dir, int timeout_ms)
{
    const QString journal = program_dir + QStringLiteral("/update_journal.json");
    if (!QFileInfo::exists(journal))
        return true;
    const QString updater = program_dir + QStringLiteral("/updater");
    logger().warning(QStringLiteral("recover_interrupted_update: an update was cut short, asking the updater to repair the installation"));
    QProcess p;
    p.setProgram(updater);
    p.setArguments({QStringLiteral("--recover"), QLatin1String(kUpdaterLaunchToken)});
    p.setWorkingDirectory(program_dir);
    p.start();
    if (!p.waitForStarted(10000)) {
        logger().error(QStringLiteral("recover_interrupted_update: ") + p.errorString());
        return false;
    }
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(5000);
        logger().error(QStringLiteral("recover_interrupted_update: the updater did not finish in time"));
        return false;
    }
    const QString said = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    if (!said.isEmpty())
        logger().error(QStringLiteral("recover_interrupted_update: ") + said);
    return !QFileInfo::exists(journal);
}
