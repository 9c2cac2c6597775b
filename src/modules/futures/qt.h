#pragma once
// The one place the futures library takes its Qt facilities from. The
// library is built against one Qt, chosen at build time; the rest of the
// library names these aliases, so a change of Qt touches only this file.
// Signals are declared with Qt's own `signals:` section.

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

namespace futures::qt {

using QThreadPool = ::QThreadPool;
using QRunnable = ::QRunnable;
using QSemaphore = ::QSemaphore;
using QMutex = ::QMutex;
using QCoreApplication = ::QCoreApplication;
using QObject = ::QObject;

// The Qt the library runs over, as "Qt<major>.QtCore", and its package part.
inline QString find_qt_bindings() { return QStringLiteral("Qt%1.QtCore").arg(QT_VERSION_MAJOR); }
inline QString qt_binding() { return find_qt_bindings(); }
inline QString QT_BINDINGS() { return qt_binding().section(QLatin1Char('.'), 0, 0); }

} // namespace futures::qt
