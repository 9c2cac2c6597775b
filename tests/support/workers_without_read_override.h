#pragma once
// Files and folders that the worker processes a test starts may not read, for
// real. A mode of 000 stops no process of root, which reads and lists
// anything through its capabilities CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH;
// so while an object lives, a test run as root starts its workers through
// setpriv with those two taken out of their bounding set. The workers keep
// root's identity and own every file the test made, but the system refuses
// them what the modes refuse (EACCES), as it does to any user; their own
// workers inherit the bounding set. Run as another user nothing is taken.

#include "modules/workers/worker_process.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

class WorkersWithoutReadOverride {
public:
    // The wrapper program is written into `folder`.
    explicit WorkersWithoutReadOverride(const QString& folder) : previous_(worker_program())
    {
        if (::geteuid() != 0) {
            ok_ = true;
            return;
        }
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            why_not_ = QStringLiteral("setpriv is not installed");
            return;
        }
        const QStringList drop{QStringLiteral("--bounding-set=-dac_override,-dac_read_search"), QStringLiteral("--")};
        QProcess probe;
        probe.start(setpriv, drop + QStringList{QStringLiteral("true")});
        if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            why_not_ = QStringLiteral("setpriv cannot drop capabilities here: ")
                       + QString::fromLocal8Bit(probe.readAllStandardError());
            return;
        }
        const QString wrapper = folder + QStringLiteral("/worker-without-read-override");
        QFile script(wrapper);
        if (!script.open(QIODevice::WriteOnly)) {
            why_not_ = QStringLiteral("cannot write ") + wrapper;
            return;
        }
        script.write(QStringLiteral("#!/bin/sh\nexec '%1' %2 '%3' \"$@\"\n")
                         .arg(setpriv, drop.join(QLatin1Char(' ')), previous_)
                         .toLocal8Bit());
        script.close();
        ::chmod(QFile::encodeName(wrapper).constData(), 0755);
        set_worker_program(wrapper);
        ok_ = true;
    }
    ~WorkersWithoutReadOverride() { set_worker_program(previous_); }
    WorkersWithoutReadOverride(const WorkersWithoutReadOverride&) = delete;
    WorkersWithoutReadOverride& operator=(const WorkersWithoutReadOverride&) = delete;

    bool ok() const { return ok_; }
    const QString& why_not() const { return why_not_; }

private:
    QString previous_;
    bool ok_ = false;
    QString why_not_;
};

// Sets the mode of `path` (0 refuses everything to a worker started above);
// false when it cannot be set.
inline bool set_mode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}
