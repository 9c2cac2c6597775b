/*
 * Sends each public call through one shared set of replaceable actions, which starts out as the
 * desktop's own. Revealing a file goes over D-Bus first and falls back to opening a folder, either
 * at once when there is no session bus or later when the call fails.
 */
#include "platform/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

namespace file_manager {

namespace {

void open_parent(const QString& path)
{
    const QFileInfo info(path);
    // "/a/pics/cat.png" opens "/a/pics" and the folder "/a/pics" opens "/a", but "/a/pics/" with
    // its slash opens itself.
    const QString folder = info.isDir() && path.endsWith(QLatin1Char('/')) ? path : info.absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void show_item_desktop(const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        open_parent(absolute);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The service takes URIs, so a space in the name travels as %20.
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // No reply within 5000 ms counts as an error too, and so opens the folder.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The path is captured by value because this runs after the function has returned. The watcher
    // has no parent and must delete itself.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [absolute](QDBusPendingCallWatcher* w) {
        // No file manager on the bus (or it refused): the desktop opens the folder.
        if (w->isError())
            open_parent(absolute);
        w->deleteLater();
    });
}

Actions& current()
{
    static Actions actions = desktop_actions();
    return actions;
}

}  // namespace

Actions desktop_actions()
{
    Actions a;
    a.show_item = show_item_desktop;
    a.open_path = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    a.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return a;
}

void show_item(const QString& path)
{
    current().show_item(path);
}
void open_path(const QString& path)
{
    current().open_path(path);
}
void open_url(const QUrl& url)
{
    current().open_url(url);
}

// The whole set is saved before any member changes, so nested scopes must end in reverse order.
ScopedActions::ScopedActions(const Actions& actions) : saved_(current())
{
    // An empty std::function would throw when called, so it never replaces a working one.
    if (actions.show_item) current().show_item = actions.show_item;
    if (actions.open_path) current().open_path = actions.open_path;
    if (actions.open_url) current().open_url = actions.open_url;
}

ScopedActions::~ScopedActions()
{
    current() = saved_;
}

}  // namespace file_manager
