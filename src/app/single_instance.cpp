#include "app/single_instance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

SingleInstance::SingleInstance(const QString& name)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    path_ = QDir(folder).filePath(name + QStringLiteral(".lock"));
    lock_ = std::make_unique<QLockFile>(path_);
    // Only a lock whose process is gone counts as stale, however old it is.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0))
        return;
    if (lock_->error() == QLockFile::LockFailedError) {
        code_ = kAlreadyRunning;
        return;
    }
    problem_ = lock_->error() == QLockFile::PermissionError
                   ? QStringLiteral("no permission to create %1").arg(path_)
                   : QStringLiteral("cannot create %1").arg(path_);
    lock_.reset();
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::release()
{
    if (lock_)
        lock_->unlock();
    lock_.reset();
}
