// "在资源管理器中打开" through the session bus: the file manager's ShowItems
// gets the folder's URI; without a file manager the folder is opened by the
// desktop. Runs on a session bus of its own (dbus-run-session, see the
// CMakeLists); without a bus it is skipped.
#include "controller_test_support.h"

#include "platform/file_manager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QUrl>

using namespace controller_test;

class FileManagerStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> calls;
    QStringList startup_ids;

public slots:
    void ShowItems(const QStringList& uris, const QString& startup_id)
    {
        calls << uris;
        startup_ids << startup_id;
    }
};

// Receives what the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");

class OpenInFolderDbus : public WorkDirTest {
protected:
    void SetUp() override
    {
        // Only on a bus of the test's own: a user's desktop session is left alone.
        if (qgetenv("ORIVENTA_TEST_PRIVATE_BUS") != "1" || !QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "runs on a session bus of its own (app_functions_dbus_tests)";
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    UrlCatcher catcher;
};

TEST_F(OpenInFolderDbus, TheFileManagerShowsTheFolderSelected)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    FileManagerStub stub;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &stub, QDBusConnection::ExportAllSlots));
    if (!bus.registerService(kService))
        GTEST_SKIP() << "a file manager already owns " << kService.toStdString();
    const QString folder = work.file(QStringLiteral("我的 照片 #1"));
    QDir().mkpath(folder);
    AppFunctions::openInFolder(folder);
    ASSERT_TRUE(wait_until([&] { return !stub.calls.isEmpty(); }, 5000));
    EXPECT_EQ(stub.calls.first(), QStringList{QUrl::fromLocalFile(QFileInfo(folder).canonicalFilePath()).toString(QUrl::FullyEncoded)});
    EXPECT_EQ(stub.startup_ids.first(), QString());
    EXPECT_TRUE(catcher.opened.isEmpty());
    bus.unregisterService(kService);
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

TEST_F(OpenInFolderDbus, WithoutAFileManagerTheDesktopOpensTheParentFolder)
{
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(kService))
        GTEST_SKIP() << "a file manager is on this bus";
    const QString folder = work.file(QStringLiteral("相册"));
    QDir().mkpath(folder);
    AppFunctions::openInFolder(folder);
    ASSERT_TRUE(wait_until([&] { return !catcher.opened.isEmpty(); }, 8000));
    EXPECT_EQ(catcher.opened.first(), QUrl::fromLocalFile(QFileInfo(QFileInfo(folder).canonicalFilePath()).absolutePath()));
}

} // namespace

#include "open_in_folder_test.moc"
