/*
 * Appends one timestamped line to a log under the given installation folder, creating folder and
 * file as needed, and returns silently if the file cannot be opened.
 */
#include "updater/program_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace updater {

void append_program_log(const QString& install_dir, const char* level, const QString& text)
{
    const QString folder = install_dir + QStringLiteral("/logs");
    QDir().mkpath(folder);
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8()
                            + " | " + level + " | updater: " + text.toUtf8() + '\n';
    // O_APPEND moves each write to the file's current end, so other writers' lines are not
    // overwritten; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/mylog.log")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, line.constData(), size_t(line.size())) < 0) {
        // Nothing else can be told.
    }
    ::close(fd);
}

} // namespace updater
