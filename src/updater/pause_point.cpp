/*
 * Holds the calling thread by polling a clock when the environment names its point.
 */
#include "updater/pause_point.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>

#include <cstdio>

namespace updater {

void pause_point(const char* name)
{
    // Read once, at the first call; later changes go unseen.
    static const QByteArray wanted = qgetenv("ORIVENTA_UPDATER_PAUSE_AT");
    if (wanted.isEmpty() || wanted != name)
        return;
    std::printf("paused at %s\n", name);
    // Piped output is buffered: unflushed, the line would stay here during the wait.
    std::fflush(stdout);
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 60000)
        QThread::msleep(50);
}

} // namespace updater
