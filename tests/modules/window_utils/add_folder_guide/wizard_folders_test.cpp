// The folder page: choosing, refusing and removing folders, and Start with
// its job records, ids and settings.

#include "wizard_test_support.h"

#include "fluent/info_bar.h"
#include "fluent/message_box.h"
#include "fluent/views.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <set>

namespace {

// Texts come back in row order, so comparing the result with folder_list checks order as well as
// content.
QStringList listed(addFolderGuide& w)
{
    QStringList texts;
    for (int i = 0; i < w.ListWidget_folder_list->count(); ++i)
        texts << w.ListWidget_folder_list->item(i)->text();
    return texts;
}

} // namespace

TEST_F(WizardTest, ChoosingFoldersRefusesRootsAndDuplicatesAndRemembersTheParent)
{
    put_all_models();
    const QString a = make_folder(QStringLiteral("pics/a"));
    const QString inside = make_folder(QStringLiteral("lib/sub"));
    const QString library = QDir(work.file(QStringLiteral("lib"))).canonicalPath();
    // The keys mix an id, a folder path and a plain word. The library path is made canonical
    // first, so the later choice of the same string can match it.
    auto w = open({QStringLiteral("1"), library, QStringLiteral("quenra_folder_list")});
    EXPECT_TRUE(w->pushButton_start->isHidden());

    // An empty string stands for a dismissed dialog. The Start button is hidden until the first
    // click on add, and even a cancelled choice reveals it while the list stays empty.
    chooser_answers = {QString()};  // cancelled
    w->pushButton_add_folder->click();
    EXPECT_FALSE(w->pushButton_start->isHidden());
    EXPECT_TRUE(w->folder_list.isEmpty());

    // The root is refused with a message box rather than an info bar, yet it still becomes the
    // remembered folder.
    chooser_answers = {QStringLiteral("/")};
    w->pushButton_add_folder->click();
    EXPECT_TRUE(w->folder_list.isEmpty());
    EXPECT_EQ(count_children<MessageBoxInfo>(w.get()), 1);
    EXPECT_EQ(w->last_selected_folder, QStringLiteral("/"));

    // Bars are counted from a baseline, so only those raised by the next four choices matter.
    const int bars = count_children<InfoBar>(w.get());
    // Of the four answers, a is taken, a with a trailing slash counts as the same folder, library
    // is already a key, and inside is taken although it lies below library. Only an exact match is
    // a duplicate, which leaves two entries and two new bars.
    chooser_answers = {a, a + QStringLiteral("/"), library, inside};
    for (int i = 0; i < 4; ++i)
        w->pushButton_add_folder->click();
    EXPECT_EQ(w->folder_list, QStringList({a, inside}));
    EXPECT_EQ(listed(*w), w->folder_list);
    EXPECT_EQ(count_children<InfoBar>(w.get()), bars + 2);  // the repeat and the library folder
    // The last choice was lib/sub, so its parent lib is remembered. The dialog for that choice had
    // opened in the parent of lib, which shows that the refused third choice moved the starting
    // folder too.
    EXPECT_EQ(w->last_selected_folder, library);
    // Each choice opens the next dialog in its parent folder.
    EXPECT_EQ(chooser_starts.last(), QDir(work.path()).canonicalPath());
}

TEST_F(WizardTest, DeletingAnEntryKeepsListAndWidgetParallel)
{
    put_all_models();
    auto w = open();
    chooser_answers = {make_folder(QStringLiteral("one")), make_folder(QStringLiteral("two")),
                       make_folder(QStringLiteral("three"))};
    for (int i = 0; i < 3; ++i)
        w->pushButton_add_folder->click();
    w->show_context_menu(QPoint(-5, -5));  // not on an entry: no menu
    // Index 1 is "two", a middle entry, so removing a different row from the list than from the
    // widget would show up in the comparison.
    w->delete_item(1);
    EXPECT_EQ(listed(*w), w->folder_list);
    ASSERT_EQ(w->folder_list.size(), 2);
    EXPECT_TRUE(w->folder_list[0].endsWith(QStringLiteral("/one")));
    EXPECT_TRUE(w->folder_list[1].endsWith(QStringLiteral("/three")));
    // Index 0 is deleted twice because "three" moves up into it after "one" goes. The list is then
    // empty, and Start must answer with a toast instead of a signal.
    w->delete_item(0);
    w->delete_item(0);
    bool emitted = false;
    QObject::connect(w.get(), &addFolderGuide::add_folder_signal, [&] { emitted = true; });
    const int toasts = count_children<Toast>(w.get());
    w->pushButton_start->click();
    EXPECT_FALSE(emitted);
    EXPECT_EQ(count_children<Toast>(w.get()), toasts + 1);
}

TEST_F(WizardTest, StartEmitsOneRecordPerFolderAndStoresTheSettings)
{
    put_all_models();
    store("selected_search_folder_list", Json::array({"/old/library"}));
    const QString a = make_folder(QStringLiteral("pics/a"));
    const QString b = make_folder(QStringLiteral("pics/b"));
    // The scope must be stored before the wizard opens and Start runs. It already holds b, so
    // Start may append only a, giving the order old library, b, a.
    store("selected_search_folder_list", Json::array({"/old/library", b.toStdString()}));
    // Only numeric keys count towards the next id. The largest is 5, so the two folders get 6 and
    // 7, and "/x" and the word are passed over.
    auto w = open({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5"), QStringLiteral("/x"),
                   QStringLiteral("quenra_folder_list")});
    // Shown explicitly so that the final visibility check proves Start closed the window.
    w->show();
    chooser_answers = {a, b};
    w->pushButton_add_folder->click();
    w->pushButton_add_folder->click();
    QSignalSpy spy(w.get(), &addFolderGuide::add_folder_signal);
    w->pushButton_start->click();
    ASSERT_EQ(spy.count(), 1);
    const auto records = spy.at(0).at(0).value<RecognitionParamList>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["folder_id"], 6);
    EXPECT_EQ(records[1]["folder_id"], 7);
    EXPECT_EQ(records[0]["folder_path"], a.toStdString());
    EXPECT_EQ(records[0]["scan_or_in"], "in");
    EXPECT_EQ(records[0]["is_imageSearch"], 1);
    EXPECT_FALSE(records[0]["folder_time"].get<std::string>().empty());
    // Keys are gathered in iteration order and compared as a sequence, so the field order of a
    // record is fixed as well. Alphabetical order would put face_model first and fail.
    std::vector<std::string> keys;
    for (auto it = records[0].begin(); it != records[0].end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> expected = {"folder_id", "folder_path", "folder_time", "is_imageSearch",
                                               "is_mainBody", "is_face", "is_ocr", "is_color", "face_model",
                                               "ocr_model", "mainBody_select", "scan_or_in"};
    EXPECT_EQ(keys, expected);
    const Json disk = on_disk();
    EXPECT_EQ(disk["CurrentStep"], 2);
    EXPECT_EQ(disk["add_folder_setting"]["scan_or_in"], "in");
    EXPECT_EQ(disk["last_selected_folder"], QDir(work.file(QStringLiteral("pics"))).canonicalPath().toStdString());
    // b was in the scope already: each path once.
    EXPECT_EQ(disk["selected_search_folder_list"], Json::array({"/old/library", b.toStdString(), a.toStdString()}));
    EXPECT_FALSE(w->isVisible());
}

TEST_F(WizardTest, StartRefusesVanishedFoldersAndMissingModels)
{
    put_models({QStringLiteral("img_model.onnx"), QStringLiteral("img2_model.onnx")});
    auto w = open();
    const QString a = make_folder(QStringLiteral("a"));
    const QString gone = make_folder(QStringLiteral("gone"));
    chooser_answers = {a, gone};
    w->pushButton_add_folder->click();
    w->pushButton_add_folder->click();
    // The folder disappears after it was accepted, so only the check made by Start can notice it.
    QDir(gone).removeRecursively();
    QSignalSpy spy(w.get(), &addFolderGuide::add_folder_signal);
    // One vanished folder stops the whole Start, even though a is still valid. The user has to
    // press again with the shortened list.
    w->pushButton_start->click();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(w->folder_list, QStringList({a}));  // the vanished folder is dropped with a warning

    // Cleared so that the download examined below can only come from the next click.
    downloads.clear();
    w->pushButton_start->click();  // the text model is missing
    EXPECT_EQ(spy.count(), 0);
    ASSERT_FALSE(downloads.empty());
    // Two of the three models are present, so just the missing one is requested.
    EXPECT_EQ(downloads.back()->urls.size(), 1);
    EXPECT_TRUE(downloads.back()->urls[0].endsWith(QStringLiteral("txt_model.onnx")));
    EXPECT_EQ(on_disk().value("CurrentStep", Json(0)), 0);  // nothing was written

    put_models({QStringLiteral("txt_model.onnx")});
    // The same wizard succeeds without choosing again, because the refusal for the missing model
    // left a in the list.
    w->pushButton_start->click();
    EXPECT_EQ(spy.count(), 1);
}

// Ids come from the scanner's allocator when the controller wires it; the
// wizard's own rule (after the folder map's largest id) serves otherwise.
TEST_F(WizardTest, FolderIdsTable)
{
    put_all_models();
    struct Row {
        const char* what;
        // In the third row the stored key 1 alone would lead to 2 and 3, so getting 7 and 8 proves
        // that a wired allocator takes precedence.
        QStringList keys;
        std::vector<qint64> allocator;  // empty: no allocator wired
        std::vector<qint64> expected;
    } rows[] = {
        {"empty library", {}, {}, {1, 2}},
        {"stored 1, 2, 5", {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}, {}, {6, 7}},
        {"scanner allocator", {QStringLiteral("1")}, {7, 8}, {7, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        addFolderGuide::FolderGate gate;
        // A working copy, since the lambda uses up one id per call. It is declared before the
        // wizard so that it outlives the reference held in the gate.
        std::vector<qint64> ids = row.allocator;
        if (!ids.empty())
            gate.allocate_id = [&ids] {
                const qint64 id = ids.front();
                ids.erase(ids.begin());
                return id;
            };
        auto w = open(row.keys, gate);
        chooser_answers = {make_folder(QStringLiteral("f1")), make_folder(QStringLiteral("f2"))};
        w->pushButton_add_folder->click();
        w->pushButton_add_folder->click();
        QSignalSpy spy(w.get(), &addFolderGuide::add_folder_signal);
        w->pushButton_start->click();
        // A failure here leaves the whole test, so the remaining rows do not run.
        ASSERT_EQ(spy.count(), 1);
        const auto records = spy.at(0).at(0).value<RecognitionParamList>();
        std::vector<qint64> got;
        for (const Json& r : records)
            got.push_back(r["folder_id"].get<qint64>());
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(WizardTest, TheGateRefusesFoldersQueuedElsewhere)
{
    put_all_models();
    const QString queued = make_folder(QStringLiteral("queued"));
    const QString later = make_folder(QStringLiteral("later"));
    std::set<QString> taken = {queued};
    std::vector<qint64> released;
    addFolderGuide::FolderGate gate;
    // A non-empty text means refusal and an empty one means the folder is acceptable. The set is
    // captured by reference, so later changes to it affect the wizard that is already open.
    gate.refusal = [&](const QString& path) {
        return taken.count(path) ? QStringLiteral("文件夹已在图库中，请勿重复添加：") + path : QString();
    };
    // An id of 0 tells the wizard that none could be allocated.
    gate.allocate_id = [] { return qint64(0); };
    gate.release_id = [&](qint64 id) { released.push_back(id); };
    auto w = open({}, gate);
    chooser_answers = {queued, later};
    w->pushButton_add_folder->click();
    w->pushButton_add_folder->click();
    EXPECT_EQ(w->folder_list, QStringList({later}));
    taken.insert(later);  // another wizard queued it meanwhile
    QSignalSpy spy(w.get(), &addFolderGuide::add_folder_signal);
    // Start asks the gate again for folders accepted earlier. The refused entry is dropped from
    // the list, and with nothing left no signal goes out.
    w->pushButton_start->click();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(w->folder_list.isEmpty());
    // With the refusal lifted the folder is accepted again, so the id of 0 is what holds back the
    // signal this time.
    taken.clear();
    chooser_answers = {later};
    w->pushButton_add_folder->click();
    w->pushButton_start->click();  // no id to be had: nothing is emitted
    EXPECT_EQ(spy.count(), 0);
}
