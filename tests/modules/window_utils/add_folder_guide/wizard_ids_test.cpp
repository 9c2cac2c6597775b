// Folder ids as the controller gets them: the wizard takes them from the
// folder scanner's one allocator (stored and queued folders counted), and the
// controller hands the records to the scanner, which stores each folder row
// when its job is queued.

#include "wizard_test_support.h"

#include "modules/db_manager/folder_path.h"
#include "modules/folder_scanner/folder_scanner.h"
#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QToolButton>

namespace {

class WizardIds : public WizardTest
{
protected:
    // The scanner never starts a process here: every job waits in its queue.
    FolderScanner scanner;
    std::vector<qint64> queued;

    void SetUp() override
    {
        WizardTest::SetUp();
        put_all_models();
        scanner.currently_scanning = true;
    }
    // A wizard wired as the controller wires it.
    std::unique_ptr<addFolderGuide> wizard()
    {
        auto w = open(library_keys(), addFolderGuide::gate_for(&scanner));
        QObject::connect(w.get(), &addFolderGuide::add_folder_signal, [this](const RecognitionParamList& records) {
            for (const Json& r : records)
                queued.push_back(scanner.add_folder_to_library(r));
        });
        return w;
    }
    QStringList library_keys() const
    {
        QStringList keys;
        const auto rows = scanner.sql.execute_query_(QStringLiteral("SELECT folder_id, folder_path FROM FolderBase"), {},
                                                     false, true);
        for (const DbRow& r : *rows)
            keys << r.value(0).toString() << r.value(1).toString();
        return keys;
    }
    std::vector<qint64> start(addFolderGuide& w, const QStringList& folders)
    {
        chooser_answers = folders;
        for (int i = 0; i < folders.size(); ++i)
            w.pushButton_add_folder->click();
        QSignalSpy spy(&w, &addFolderGuide::add_folder_signal);
        w.pushButton_start->click();
        std::vector<qint64> ids;
        if (spy.count() == 1)
            for (const Json& r : spy.at(0).at(0).value<RecognitionParamList>())
                ids.push_back(r["folder_id"].get<qint64>());
        return ids;
    }
    QString setting_text(const char* key) const
    {
        return SettingChangeValueFactory::create_setting_change_value().get_text(key);
    }
};

} // namespace

TEST_F(WizardIds, IdsComeFromTheScannersAllocator)
{
    // Empty library.
    {
        auto w = wizard();
        EXPECT_EQ(start(*w, {make_folder(QStringLiteral("a"))}), std::vector<qint64>({1}));
    }
    // Stored 1, 2, 5 (1 is "a" above).
    for (qint64 id : {2, 5})
        scanner.sql.insert_folder(id, make_folder(QStringLiteral("s%1").arg(id)), Json{{"image_storage_complete", 1}});
    {
        auto w = wizard();
        EXPECT_EQ(start(*w, {make_folder(QStringLiteral("b"))}), std::vector<qint64>({6}));
    }
    // 6 is queued, not yet scanned: the next one gets 7.
    ASSERT_EQ(scanner.folder_queue.size(), 2u);
    {
        auto w = wizard();
        EXPECT_EQ(start(*w, {make_folder(QStringLiteral("c"))}), std::vector<qint64>({7}));
    }
    // A folder that is queued is refused by the next wizard.
    {
        auto w = wizard();
        chooser_answers = {make_folder(QStringLiteral("c"))};
        w->pushButton_add_folder->click();
        EXPECT_TRUE(w->folder_list.isEmpty());
    }
    // The highest folders deleted: 6 is handed out again without what the
    // earlier folder 6 left behind.
    scanner.folder_queue.clear();
    scanner.sql.del_folder(resolve_folder_path(make_folder(QStringLiteral("c"))));
    scanner.sql.del_folder(resolve_folder_path(make_folder(QStringLiteral("b"))));
    const QString stale_index = QDir(setting_text("data_index_folder")).filePath(QStringLiteral("6.index"));
    const QString stale_thumbs = QDir(setting_text("thumbnail_folder")).filePath(QStringLiteral("6/x.jpg"));
    QDir().mkpath(QFileInfo(stale_thumbs).path());
    QFile(stale_index).open(QIODevice::WriteOnly);
    QFile(stale_thumbs).open(QIODevice::WriteOnly);
    {
        auto w = wizard();
        EXPECT_EQ(start(*w, {make_folder(QStringLiteral("d"))}), std::vector<qint64>({6}));
    }
    EXPECT_FALSE(QFileInfo::exists(stale_index));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(stale_thumbs).path()));
    // Two wizards open at once: each Start gets its own ids.
    auto first = wizard();
    auto second = wizard();
    const auto a = start(*first, {make_folder(QStringLiteral("e")), make_folder(QStringLiteral("f"))});
    const auto b = start(*second, {make_folder(QStringLiteral("g"))});
    EXPECT_EQ(a, std::vector<qint64>({7, 8}));
    EXPECT_EQ(b, std::vector<qint64>({9}));
    // The scanner queued every record under the id the wizard gave it.
    EXPECT_EQ(queued, std::vector<qint64>({1, 6, 7, 6, 7, 8, 9}));
}
