#include "modules/settings/setting_manager.h"

#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    auto& store = SettingsManager::instance();
    const QString root = work.file(QStringLiteral("home/.local/share/QuenraVist3"));
    const Json file = Json::parse(read_all(work.file(QStringLiteral("settings.json"))).toStdString());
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
    store.set_value("zeta", "其他");
    store.set_value("alpha", Json::array());
    store.set_value("nested", Json::parse(R"({"TOP_K": 120, "PERCENT": 30.5})"));
    store.set_value("zeta", "second");  // replacing keeps the key's place
    const QString text = QString::fromUtf8(read_all(work.file(QStringLiteral("settings.json"))));
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\n    \"all_data_folder\": ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n}")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"zeta\": \"second\",\n    \"alpha\": [],\n    \"nested\": {\n        \"TOP_K\": 120,\n        \"PERCENT\": 30.5\n    }")));
    store.set_value("cn", "其他");
    EXPECT_TRUE(QString::fromUtf8(read_all(work.file(QStringLiteral("settings.json")))).contains(QStringLiteral("\"cn\": \"其他\"")));
}

TEST_F(SettingsStoreTest, NullIsNotDefaultAndUnknownGivesDefault)
{
    auto& store = SettingsManager::instance();
    store.set_value("n", nullptr);
    EXPECT_TRUE(store.get_value("n", 5).is_null());
    EXPECT_EQ(store.get_value("missing", 5), 5);
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptAsideAndDefaultsUsed)
{
    work.write(QStringLiteral("settings.json"), "{ not json");
    reset_process_state();
    auto& store = SettingsManager::instance();
    EXPECT_TRUE(store.get_value("all_data_folder").is_string());
    const QStringList aside = QDir(work.path()).entryList({QStringLiteral("settings.json.damaged-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(read_all(work.file(aside.first())), QByteArray("{ not json"));
}

TEST_F(SettingsStoreTest, EmptyAllDataFolderCountsAsNewInstallation)
{
    for (const char* empty : {R"("")", "null", "false", "0", "[]", "{}"}) {
        work.write(QStringLiteral("settings.json"),
                   QStringLiteral(R"({"all_data_folder": %1, "thumbnail_folder": "/nowhere/custom", "temp_folder": null})")
                       .arg(QLatin1String(empty))
                       .toUtf8());
        reset_process_state();
        auto& store = SettingsManager::instance();
        EXPECT_NE(store.get_value("thumbnail_folder").get<std::string>(), "/nowhere/custom") << empty;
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
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/t")).isDir());
    EXPECT_TRUE(store.get_value("temp_folder").is_null());
    EXPECT_FALSE(QFileInfo(work.file(QStringLiteral("home/.local/share/QuenraVist3"))).exists());
}

TEST_F(SettingsStoreTest, WritePermissionProbe)
{
    EXPECT_TRUE(check_write_permission(work.path()));
    EXPECT_FALSE(check_write_permission(QStringLiteral("D:\\")));
    QDir(work.path()).mkdir(QStringLiteral("Quenra_temp_test_dir"));
    EXPECT_FALSE(check_write_permission(work.path()));  // a leftover probe folder
}
