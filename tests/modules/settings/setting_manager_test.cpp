/*
 * Checks how the settings store starts, reads and writes settings.json, each test in its own
 * working folder. The first instance() call loads the file or sets up a new installation, so tests
 * plant a file, call reset_process_state() to act out a restart, and then ask for the instance.
 * What matters is mostly what is left on disk: the file's bytes, copies set aside as
 * "settings.json.damaged-*", and the fallback data folder under the test's home. Failed starts
 * must leave all of these untouched.
 */
#include "modules/settings/setting_manager.h"

#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class SettingsStoreTest : public WorkDirTest {};

TEST_F(SettingsStoreTest, FirstStartUsesFallbackAndStoresFoldersInOrder)
{
    // This call creates the file and the folders, so it has to come before the file is read below.
    auto& store = SettingsManager::instance();
    const QString root = work.file(QStringLiteral("home/.local/share/QuenraVist3"));
    const Json file = Json::parse(read_all(work.file(QStringLiteral("settings.json"))).toStdString());
    // The keys are collected in the order they are stored, since the order is part of what is
    // checked.
    std::vector<std::string> keys;
    for (auto it = file.begin(); it != file.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"}));
    EXPECT_EQ(QString::fromStdString(file["all_data_folder"].get<std::string>()), QFileInfo(root).absoluteFilePath());
    for (const char* sub : {"thumbnail", "index", "temp"})
        EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + QLatin1String(sub)).isDir()) << sub;
    EXPECT_EQ(store.get_value("data_index_folder").get<std::string>(),
              (QFileInfo(root).absoluteFilePath() + QStringLiteral("/index")).toStdString());
}

TEST_F(SettingsStoreTest, RestartWritesNothingAndRecreatesDeletedFolder)
{
    SettingsManager::instance();
    const QString path = work.file(QStringLiteral("settings.json"));
    // The bytes of the first start are the reference: the restart must remake the deleted folder
    // without changing them.
    const QByteArray before = read_all(path);
    const QString thumbs = QString::fromStdString(SettingsManager::instance().get_value("thumbnail_folder").get<std::string>());
    QDir(thumbs).removeRecursively();
    QFile::setPermissions(path, QFileDevice::ReadOwner);  // a write would now fail
    reset_process_state();
    SettingsManager::instance();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(read_all(path), before);
    EXPECT_TRUE(QFileInfo(thumbs).isDir());
}

TEST_F(SettingsStoreTest, FileLayoutKeepsOrderAndNonAscii)
{
    auto& store = SettingsManager::instance();
    // "zeta" goes in before "alpha", and TOP_K before PERCENT, so a store that sorted its keys
    // would fail the layout check below.
    store.set_value("zeta", "其他");
    store.set_value("alpha", Json::array());
    store.set_value("nested", Json::parse(R"({"TOP_K": 120, "PERCENT": 30.5})"));
    store.set_value("zeta", "second");  // replacing keeps the key's place
    const QString text = QString::fromUtf8(read_all(work.file(QStringLiteral("settings.json"))));
    // all_data_folder leads because the first start stored it before any key set here.
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\n    \"all_data_folder\": ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n}")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"zeta\": \"second\",\n    \"alpha\": [],\n    \"nested\": {\n        \"TOP_K\": 120,\n        \"PERCENT\": 30.5\n    }")));
    store.set_value("cn", "其他");
    EXPECT_TRUE(QString::fromUtf8(read_all(work.file(QStringLiteral("settings.json")))).contains(QStringLiteral("\"cn\": \"其他\"")));
}

TEST_F(SettingsStoreTest, NullIsNotDefaultAndUnknownGivesDefault)
{
    auto& store = SettingsManager::instance();
    // A stored null wins over the caller's default of 5; only a key that is absent gives the 5.
    store.set_value("n", nullptr);
    EXPECT_TRUE(store.get_value("n", 5).is_null());
    EXPECT_EQ(store.get_value("missing", 5), 5);
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptAsideAndDefaultsUsed)
{
    work.write(QStringLiteral("settings.json"), "{ not json");
    // Drops the loaded state, so that the next instance() reads the damaged text as a fresh start
    // would.
    reset_process_state();
    auto& store = SettingsManager::instance();
    EXPECT_TRUE(store.get_value("all_data_folder").is_string());
    const QStringList aside = QDir(work.path()).entryList({QStringLiteral("settings.json.damaged-*")});
    ASSERT_EQ(aside.size(), 1);
    // The copy set aside must hold the damaged text byte for byte, so nothing the user had is
    // lost.
    EXPECT_EQ(read_all(work.file(aside.first())), QByteArray("{ not json"));
}

// A file that cannot be read is not a damaged file: the start fails with the
// reason, the file and the data folders stay as they are, and the next request
// reads it once it can.
TEST_F(SettingsStoreTest, UnreadableFileIsAnErrorNeverAReset)
{
    const QString root = work.file(QStringLiteral("data"));
    // arg() fills both %1 places with the same root, which gives a valid file of an existing
    // installation.
    const QByteArray good = QStringLiteral(R"({"all_data_folder": "%1", "thumbnail_folder": "%1/t"})").arg(root).toUtf8();
    const QString path = work.write(QStringLiteral("settings.json"), good);

    // No descriptor left in the process (EMFILE). Not in an AddressSanitizer
    // build: its runtime needs descriptors of its own to check the thrown
    // error's type, and reports a false "invalid vptr" without them.
#if !defined(__SANITIZE_ADDRESS__)
    reset_process_state();
    {
        std::vector<int> held;
        // Opens /dev/null until open() fails, so that the store has no descriptor left for
        // settings.json.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        // EXPECT and not ASSERT: even when the check fails, the loop below must still give the
        // descriptors back.
        EXPECT_THROW(SettingsManager::instance(), std::runtime_error);
        // The descriptors are closed before read_all(), which needs one itself.
        for (int fd : held)
            ::close(fd);
    }
    EXPECT_EQ(read_all(path), good);
#endif

    // Something that exists but is no readable file.
    const QString moved = work.file(QStringLiteral("kept.json"));
    // The good file moves away so that a folder can take its name: the path then exists but cannot
    // be opened for reading.
    ASSERT_TRUE(QFile::rename(path, moved));
    ASSERT_TRUE(QDir().mkdir(path));
    // No reset_process_state() comes between here and the last instance() call: a start that threw
    // must leave the next request free to try again.
    EXPECT_THROW(SettingsManager::instance(), std::runtime_error);
    EXPECT_TRUE(QFileInfo(path).isDir());
    // rmdir() removes only an empty folder, so this also shows that nothing was put inside. The
    // name must be free again, as QFile::rename() does not overwrite.
    ASSERT_TRUE(QDir().rmdir(path));
    ASSERT_TRUE(QFile::rename(moved, path));

    // Neither failure may be treated as damage: no copy set aside, and no fallback folder created.
    EXPECT_TRUE(QDir(work.path()).entryList({QStringLiteral("settings.json.damaged-*")}).isEmpty());
    EXPECT_FALSE(QFileInfo(work.file(QStringLiteral("home/.local/share/QuenraVist3"))).exists());
    // Readable again: the installation is still there.
    EXPECT_EQ(SettingsManager::instance().get_value("all_data_folder").get<std::string>(), root.toStdString());
    EXPECT_EQ(read_all(path), good);
}

TEST_F(SettingsStoreTest, EveryDamagedFileKeepsItsOwnCopy)
{
    // Two damaged files within the same second each get their own copy.
    for (const QByteArray& text : {QByteArray("{ first"), QByteArray("{ second")}) {
        // The start in the previous round left a new file under this name, so the second text is
        // written over it.
        work.write(QStringLiteral("settings.json"), text);
        reset_process_state();
        SettingsManager::instance();
    }
    QStringList kept;
    for (const QString& name : QDir(work.path()).entryList({QStringLiteral("settings.json.damaged-*")}))
        kept << QString::fromUtf8(read_all(work.file(name)));
    // The folder listing goes by file name, which need not follow the order of writing, so the
    // texts are sorted before they are compared.
    kept.sort();
    EXPECT_EQ(kept, (QStringList{QStringLiteral("{ first"), QStringLiteral("{ second")}));
}

TEST_F(SettingsStoreTest, DamagedFileThatCannotBeKeptIsNotReplaced)
{
    // The copy's name would pass the file system's length limit: the rename
    // fails, so the file must stay and nothing may replace it.
    const QString name = QString(240, QLatin1Char('s')) + QStringLiteral(".json");
    // The name has 240 + 5 = 245 characters and still fits the usual limit of 255. ".damaged-"
    // alone brings it to 254, so the rest of the suffix takes it past the limit.
    const QString path = work.write(name, "{ damaged");
    reset_process_state();
    EXPECT_THROW(SettingsManager::instance(path), std::runtime_error);
    EXPECT_EQ(read_all(path), QByteArray("{ damaged"));
    // The failed start must not set up a new installation beside the damaged file either.
    EXPECT_FALSE(QFileInfo(work.file(QStringLiteral("home/.local/share/QuenraVist3"))).exists());
}

TEST_F(SettingsStoreTest, ReadOnlyProcessNeverRenamesResetsOrWrites)
{
    // The flag is static and would carry over into later tests; the destructor clears it even when
    // the test is left early.
    struct ReadOnly {
        ReadOnly() { SettingsManager::set_read_only(true); }
        ~ReadOnly() { SettingsManager::set_read_only(false); }
    } read_only;

    const QString path = work.write(QStringLiteral("settings.json"), "{ damaged");
    // In a read-only process damage is an error: the file is neither set aside nor replaced by
    // defaults.
    EXPECT_THROW(SettingsManager::instance(), std::runtime_error);
    EXPECT_EQ(read_all(path), QByteArray("{ damaged"));
    EXPECT_TRUE(QDir(work.path()).entryList({QStringLiteral("settings.json.damaged-*")}).isEmpty());

    // A new installation is the application's to set up.
    QFile::remove(path);
    // With no file at all the start succeeds, but it works from memory and creates nothing.
    auto& store = SettingsManager::instance();
    EXPECT_FALSE(QFileInfo::exists(path));
    // The value is kept for this process only: get_value() below returns it while the file still
    // does not exist.
    store.set_value("k", 1);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(store.get_value("k"), 1);
}

TEST_F(SettingsStoreTest, EmptyAllDataFolderCountsAsNewInstallation)
{
    // These are pieces of JSON text put into the file as they stand; the first is an empty JSON
    // string, quotes included.
    for (const char* empty : {R"("")", "null", "false", "0", "[]", "{}"}) {
        work.write(QStringLiteral("settings.json"),
                   QStringLiteral(R"({"all_data_folder": %1, "thumbnail_folder": "/nowhere/custom", "temp_folder": null})")
                       .arg(QLatin1String(empty))
                       .toUtf8());
        reset_process_state();
        auto& store = SettingsManager::instance();
        // "/nowhere/custom" is the marker: it would survive if the file counted as an existing
        // installation. A new one replaces it with its own folder.
        EXPECT_NE(store.get_value("thumbnail_folder").get<std::string>(), "/nowhere/custom") << empty;
        // ASSERT, because get<std::string>() on the next line throws when the value is not a
        // string.
        ASSERT_TRUE(store.get_value("all_data_folder").is_string()) << empty;
        EXPECT_FALSE(store.get_value("all_data_folder").get<std::string>().empty()) << empty;
    }
}

TEST_F(SettingsStoreTest, ExistingInstallationSkipsMissingKeys)
{
    const QString root = work.file(QStringLiteral("data"));
    work.write(QStringLiteral("settings.json"),
               QStringLiteral(R"({"all_data_folder": "%1", "thumbnail_folder": "%1/t"})").arg(root).toUtf8());
    reset_process_state();
    auto& store = SettingsManager::instance();
    // The folder the file names is created when it is missing, as nothing made it beforehand.
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/t")).isDir());
    // A folder key missing from an existing installation stays null; it is not filled in from the
    // fallback.
    EXPECT_TRUE(store.get_value("temp_folder").is_null());
    EXPECT_FALSE(QFileInfo(work.file(QStringLiteral("home/.local/share/QuenraVist3"))).exists());
}

TEST_F(SettingsStoreTest, WritePermissionProbe)
{
    // The writable case comes first, before the folder planted below makes the same path fail.
    EXPECT_TRUE(check_write_permission(work.path()));
    // On Linux this is no drive but a relative name that does not exist here, so the probe cannot
    // write in it.
    EXPECT_FALSE(check_write_permission(QStringLiteral("D:\\")));
    QDir(work.path()).mkdir(QStringLiteral("Quenra_temp_test_dir"));
    EXPECT_FALSE(check_write_permission(work.path()));  // a leftover probe folder
}
