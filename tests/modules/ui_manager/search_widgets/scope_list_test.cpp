/*
 * Checks CategoryButtonSub, the drop-down of library folders whose ticks are stored as a list of
 * paths in the selected_search_folder_list setting. The fixture supplies a database and three
 * folders on disk. The tests write folder rows and the setting, then build a list or call
 * update_menu(), and compare entries, ticks and the stored scope. Rows and setting must be in
 * place before that step, because that is when the list reads them.
 */
#include "widgets_fixture.h"

#include "modules/db_manager/database_client.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"

#include <QSignalSpy>

namespace {

class ScopeListTest : public WidgetsTest
{
protected:
    // Creates the folders on disk but adds no rows to the database. The tests insert the rows they
    // need, so the empty library can use the same fixture.
    void SetUp() override
    {
        db = std::make_unique<KnowledgeBaseManager>();
        for (const char* name : {"A", "B", "C"}) {
            QDir(work.path()).mkpath(QStringLiteral("lib/") + QLatin1String(name));
            paths.append(work.file(QStringLiteral("lib/") + QLatin1String(name)));
        }
    }
    void add_folder(int id, const QString& path) { db->insert_folder(id, path, Json::object()); }
    // Inserts A, B and C with ids 1 to 3. Their entries then stand at positions 0 to 2, the same
    // as their indexes in paths.
    void add_abc()
    {
        for (int i = 0; i < 3; ++i)
            add_folder(i + 1, paths[i]);
    }
    static QStringList entry_texts(const CategoryButtonSub& list)
    {
        QStringList texts;
        for (int i = 0; i < list.count(); ++i)
            texts.append(list.itemText(i));
        return texts;
    }
    // Reads the stored setting and not the widget, so a test can tell ticks that are merely shown
    // from ticks that were saved.
    QStringList scope() { return json_texts(stored_setting("selected_search_folder_list")); }

    std::unique_ptr<KnowledgeBaseManager> db;
    QStringList paths;
};

}  // namespace

TEST_F(ScopeListTest, EmptyOrStaleScopeMeansEveryFolder)
{
    add_abc();
    struct Case {
        const char* name;
        QStringList saved;
    };
    const Case cases[] = {
        {"empty", {}},
        {"only folders that left the library", {QStringLiteral("/gone/1"), QStringLiteral("/gone/2")}},
    };
    for (const Case& c : cases) {
        settings().set_value("selected_search_folder_list", json_list(c.saved));
        // The list is built after the setting is written, since its constructor reads the scope
        // and settles the ticks.
        CategoryButtonSub list;
        EXPECT_EQ(entry_texts(list), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}))
            << c.name;
        EXPECT_EQ(list.selectedIndexes(), (QList<int>{0, 1, 2})) << c.name;
        // Building the list also writes to the setting: an empty scope, or one whose paths are all
        // gone, is replaced by the three present paths.
        EXPECT_EQ(scope(), paths) << c.name;
        EXPECT_EQ(list.toolTip(), QStringLiteral("搜索范围: A, B, C")) << c.name;
    }

    // One present path and one stale one: the present one is ticked and the
    // setting keeps both until the user changes it.
    const QStringList mixed{paths[1], QStringLiteral("/gone/1")};
    settings().set_value("selected_search_folder_list", json_list(mixed));
    CategoryButtonSub list;
    EXPECT_EQ(list.selectedIndexes(), QList<int>{1});
    EXPECT_EQ(scope(), mixed);
}

TEST_F(ScopeListTest, UserChoicesAreSavedAndAnEmptyChoiceBecomesAll)
{
    add_abc();
    CategoryButtonSub list;
    list.setSelectedIndexes({2, 0});
    emit list.selectedIndexesChanged({2, 0});
    // The scope is saved in the order the signal gives, so {2, 0} is stored as C, A, while
    // selectedIndexes() returns the same ticks in ascending order.
    EXPECT_EQ(scope(), (QStringList{paths[2], paths[0]}));
    EXPECT_EQ(list.selectedIndexes(), (QList<int>{0, 2}));

    list.setSelectedIndexes({});
    emit list.selectedIndexesChanged({});
    EXPECT_EQ(scope(), paths) << "unticking everything ticks everything again";
    EXPECT_EQ(list.selectedIndexes(), (QList<int>{0, 1, 2}));
}

TEST_F(ScopeListTest, ClicksFollowTheLibrary)
{
    add_abc();
    CategoryButtonSub list;
    QSignalSpy saves(&list, &MultiSelectionComboBox::selectedIndexesChanged);

    // A scope written elsewhere shows at the next click of an unchanged library.
    settings().set_value("selected_search_folder_list", json_list({paths[1]}));
    list.update_menu();
    EXPECT_EQ(list.selectedIndexes(), QList<int>{1});

    // A folder deleted elsewhere: its entry goes, later entries move up with
    // their paths, and nothing is saved by the refresh.
    settings().set_value("selected_search_folder_list", json_list({paths[0], paths[2]}));
    // C moves from position 2 to 1 once B is gone. The scope of A and C must then give the ticks
    // {0, 1}; ticks kept by their old positions would be wrong.
    db->del_folder(paths[1]);
    list.update_menu();
    EXPECT_EQ(entry_texts(list), (QStringList{QStringLiteral("A"), QStringLiteral("C")}));
    EXPECT_EQ(list.folder_list, (QStringList{paths[0], paths[2]}));
    EXPECT_EQ(list.selectedIndexes(), (QList<int>{0, 1}));
    EXPECT_EQ(scope(), (QStringList{paths[0], paths[2]}));

    // A folder added by the wizard (which appends it to the scope): a new
    // entry at the end, ticked at once.
    QDir(work.path()).mkpath(QStringLiteral("lib/新.相册"));
    const QString added = work.file(QStringLiteral("lib/新.相册"));
    // The id 7 leaves a gap after 1 to 3, so entry positions cannot be worked out from folder ids.
    // The new entry still lands at position 2.
    add_folder(7, added);
    settings().set_value("selected_search_folder_list", json_list({paths[0], paths[2], added}));
    list.update_menu();
    EXPECT_EQ(entry_texts(list), (QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("新")}))
        << "the display name stops at the last dot";
    EXPECT_EQ(list.selectedIndexes(), (QList<int>{0, 1, 2}));

    // The user's next tick after a refresh is saved (no notification is swallowed).
    list.setSelectedIndexes({2});
    emit list.selectedIndexesChanged({2});
    // Index 2 is looked up in the refreshed folder_list, where it means the added folder; in the
    // list as first built it meant C.
    EXPECT_EQ(scope(), QStringList{added});

    // Every folder gone: every entry goes.
    for (const QString& path : {paths[0], paths[2], added})
        db->del_folder(path);
    list.update_menu();
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.folder_list.isEmpty());
    // The one signal counted is the one raised by hand above. The four update_menu() calls and
    // setSelectedIndexes({2}) add none, so a refresh cannot set off a save through this signal.
    EXPECT_EQ(saves.count(), 1) << "refreshes report no selection of their own";
}

TEST_F(ScopeListTest, HelpersAndEqualNames)
{
    // The first result holds what is only in the first list, the second what is only in the second
    // list. Repeats collapse: b appears twice in the input and once in added, and a, being in both
    // lists, appears in neither result.
    const auto [added, removed] = CategoryButtonSub::find_differences(
        {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b"), QStringLiteral("d")},
        {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("c")});
    EXPECT_EQ(added, (QStringList{QStringLiteral("b"), QStringLiteral("d")}));
    EXPECT_EQ(removed, QStringList{QStringLiteral("c")});

    // Two folders of the same name each stand for their own path.
    QDir(work.path()).mkpath(QStringLiteral("x/photos"));
    QDir(work.path()).mkpath(QStringLiteral("y/photos"));
    add_folder(1, work.file(QStringLiteral("x/photos")));
    add_folder(2, work.file(QStringLiteral("y/photos")));
    CategoryButtonSub list;
    EXPECT_EQ(entry_texts(list), (QStringList{QStringLiteral("photos"), QStringLiteral("photos")}));
    // Positions are matched by full path, as the two names are equal. An unknown path is skipped
    // and a repeated one gives its position again, so three paths yield {1, 1}.
    EXPECT_EQ(list.find_positions({work.file(QStringLiteral("y/photos")), QStringLiteral("/none"),
                                   work.file(QStringLiteral("y/photos"))}),
              (QList<int>{1, 1}));
}

TEST_F(ScopeListTest, EmptyLibrary)
{
    CategoryButtonSub list;
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.selectedIndexes().isEmpty());
    EXPECT_EQ(list.toolTip(), QStringLiteral("请选择搜索范围"));
    // With no folders there is nothing to fall back to, so the rule that an empty scope means all
    // folders leaves the setting empty here.
    EXPECT_TRUE(scope().isEmpty());
}
