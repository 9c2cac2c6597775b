#include "app/program_folder.h"

#include <QDir>
#include <QFileInfo>

QString program_folder()
{
    // The path the executable was started by (a hard link keeps its own
    // folder), before any application object can say it.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

bool enter_program_folder()
{
    const QString folder = program_folder();
    return !folder.isEmpty() && QDir::setCurrent(folder);
}
