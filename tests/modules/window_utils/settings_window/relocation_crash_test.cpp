// A program that runs the relocation is killed (SIGKILL) at four points,
// within one file system and across file systems (the fourth: halfway
// through the undo after the settings could not be written); the next
// start recovers from the journal. The library must then be whole at the old root or at the
// new one, never split, every file byte-identical, and the settings must name
// the root that holds it.
//
// The journal the kill left may then say more than the folders bear out: a
// state further on than the move came, a new root that names a stranger's
// folder, the old root under a second name (a link in a parent, a bind
// mount) or an older copy of the data, a list that leads out of the old
// root through a link in it, a byte-identical backup of the data as its new
// root, a file of the new root given the inode number (and time) of a file
// that never moved. Such a journal is refused like a damaged one, both roots
// named and nothing touched. Journals of the earlier versions, which bear no
// mark of their new root (and listed no files, no inodes or no times), are
// refused too: nothing shows their new root is the move's.

#include "relocation_fixture.h"

#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/relocation_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>

#include <algorithm>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

Json read_json(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
}

QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lets the user nobody use everything under `top`.
void open_up(const QString& top)
{
    ::chmod(top.toLocal8Bit().constData(), 0777);
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (!QFileInfo(p).isSymLink())
            ::chmod(p.toLocal8Bit().constData(), QFileInfo(p).isDir() ? 0777 : 0666);
    }
}

} // namespace

TEST_F(RelocationTest, KilledRelocationComesBackWholeAtOneRoot)
{
    // The folder the journal names as its new root after the kill.
    enum class NewRoot {
        Target,     // the move's own
        Strangers,  // a folder of the user's (a photo, a letter)
        Alias,      // the old root under a second name, through a link in a parent
        BindMount,  // the old root under a second name, through a bind mount
        OlderCopy,  // an older copy of the data root: the same names and sizes, other bytes
        BindMountOfSub,  // an empty folder inside the old root, through a bind mount
        Backup,     // a byte-identical backup of the data root
    };
    // A stranger's file at the new root, under the name of a listed file that
    // had not moved yet, with that file's size.
    enum class Forged {
        No,
        Inode,         // and the journal gives the listed file the stranger's inode number
        InodeAndTime,  // and its modification time too
    };
    // Split: a file cannot go back, so the start stops with the journal
    // kept; once it can, the next start brings the library back whole.
    enum class Ends { AtOld, AtNew, Refused, Split };
    // What the cut-short cleaning had done (across file systems).
    enum class Cleaned {
        Nothing,
        Half,                 // the originals of one folder removed
        HalfAndACopyChanged,  // and then one of their copies rewritten with other bytes
    };
    struct Row {
        const char* kill_at;
        bool across;  // target on a tmpfs
        Ends ends;    // where the library must be after the start
        const char* state = nullptr;  // the journal's state, rewritten
        NewRoot new_root = NewRoot::Target;
        bool no_list = false;      // no list of files, as the first version wrote
        bool no_identity = false;  // files without inode or checksum, as the second version wrote
        // The old root's "evil" links to a folder outside both roots, and
        // the list names a file in it that the new root holds with the same bytes.
        bool link_inside = false;
        Cleaned cleaned = Cleaned::Nothing;
        // A file the move put at the new root cannot be moved or removed
        // during the start (held by a bind mount onto itself).
        bool held = false;
        // A file renamed to the new root has its old name too, as a crash
        // between the hard link and the unlink of a rename on a file system
        // without a no-replace rename leaves it.
        bool twice_named = false;
        // The journal as the previous version wrote it: no mark of the new
        // root, files without their times.
        bool previous = false;
        Forged forged = Forged::No;
        // The mark at the new root replaced by a symbolic link to a file
        // that holds its token.
        bool mark_link = false;
    } rows[] = {
        {"moving", false, Ends::AtOld},
        {"moved", false, Ends::AtNew},
        {"cleaning", false, Ends::AtNew},
        {"undoing", false, Ends::AtOld},
        {"moving", true, Ends::AtOld},
        {"moved", true, Ends::AtNew},
        {"cleaning", true, Ends::AtNew},
        {"undoing", true, Ends::AtOld},
        // Half the files moved, and the journal says they all are.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .state = "moved"},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "moved"},
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .state = "cleaning"},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "cleaning"},
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .new_root = NewRoot::Strangers},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .new_root = NewRoot::Strangers},
        // The earlier versions' journals: a renamed file cannot be told from
        // a stranger's without the list, copies can; with the list and no
        // inodes a file may still go back to a free place.
        // Nor with the previous version's: a stranger's folder may hold the
        // very names, sizes, inodes or bytes.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "moved", .across = false, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "cleaning", .across = false, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "cleaning", .across = true, .ends = Ends::Refused, .no_list = true},
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .no_identity = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .no_identity = true},
        {.kill_at = "moved", .across = false, .ends = Ends::Refused, .no_identity = true},
        {.kill_at = "cleaning", .across = true, .ends = Ends::Refused, .no_identity = true},
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .previous = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .previous = true},
        {.kill_at = "moved", .across = false, .ends = Ends::Refused, .previous = true},
        {.kill_at = "cleaning", .across = true, .ends = Ends::Refused, .previous = true},
        // A byte-identical backup as the new root: going back would delete
        // it as copies, going on would delete the library as originals.
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .new_root = NewRoot::Backup},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .new_root = NewRoot::Backup},
        // A file that never moved is not set aside for a stranger's that
        // bears its inode number, or its inode number and time.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .forged = Forged::Inode},
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .forged = Forged::InodeAndTime},
        // A mark is a file of the new root's own, not one a link leads to.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .mark_link = true},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .mark_link = true},
        // One folder under two names: every "original" is its own "copy".
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .new_root = NewRoot::Alias},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "moved", .new_root = NewRoot::Alias},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "cleaning", .new_root = NewRoot::Alias},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "moved", .new_root = NewRoot::Alias, .no_list = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "moving", .new_root = NewRoot::BindMount},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .state = "cleaning", .new_root = NewRoot::BindMount, .no_identity = true},
        // Going back would find nothing there and drop the journal of the files the move made.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .new_root = NewRoot::BindMountOfSub},
        // A link inside the old root is not followed out of it.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .link_inside = true},
        {.kill_at = "moved", .across = false, .ends = Ends::Refused, .link_inside = true},
        {.kill_at = "cleaning", .across = false, .ends = Ends::Refused, .link_inside = true},
        {.kill_at = "cleaning", .across = true, .ends = Ends::Refused, .no_identity = true, .link_inside = true},
        // The list matches an older copy of the data root by names and sizes.
        {.kill_at = "moving", .across = false, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy},
        {.kill_at = "moved", .across = false, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy, .no_list = true},
        {.kill_at = "moved", .across = true, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy, .no_identity = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Refused, .new_root = NewRoot::OlderCopy, .no_identity = true},
        // Cleaning with the settings switched: the library lives at the new
        // root, and what the library wrote there since (a copy rewritten) is
        // its own; only the originals left at the old root are judged.
        {.kill_at = "cleaning", .across = true, .ends = Ends::AtNew, .cleaned = Cleaned::Half},
        {.kill_at = "cleaning", .across = true, .ends = Ends::AtNew, .cleaned = Cleaned::HalfAndACopyChanged},
        // Going back cannot take one file back.
        {.kill_at = "moving", .across = false, .ends = Ends::Split, .held = true},
        {.kill_at = "moving", .across = true, .ends = Ends::Split, .held = true},
        {.kill_at = "moving", .across = false, .ends = Ends::AtOld, .twice_named = true},
        {.kill_at = "moved", .across = false, .ends = Ends::AtNew, .twice_named = true},
        {.kill_at = "cleaning", .across = false, .ends = Ends::AtNew, .twice_named = true},
    };
    const char* new_root_names[] = {"", ", the journal names a stranger's folder", ", the journal names the old root by a link",
                                    ", the journal names the old root by a bind mount",
                                    ", the journal names an older copy of the data",
                                    ", the journal names an empty folder of the old root by a bind mount",
                                    ", the journal names a byte-identical backup of the data"};
    const char* forged_names[] = {"", ", a stranger's file given a listed file's inode",
                                  ", a stranger's file given a listed file's inode and time"};
    int case_no = 0;
    SkippedRows skipped;
    for (const Row& row : rows) {
        const std::string what = std::string(row.kill_at) + (row.across ? " across file systems" : " within one file system") +
                     (row.state ? std::string(", then the journal says ") + row.state : std::string()) +
                     new_root_names[int(row.new_root)] + (row.no_list ? ", the journal lists no files" : "") +
                     (row.no_identity ? ", the journal lists no inodes or checksums" : "") +
                     (row.link_inside ? ", a link inside the old root" : "") +
                     (row.held ? ", a file at the new root held" : "") +
                     (row.twice_named ? ", a moved file under its old name too" : "") +
                     (row.previous ? ", the journal as the previous version wrote it" : "") + forged_names[int(row.forged)] +
                     (row.mark_link ? ", the mark a link to a file with its token" : "");
        SCOPED_TRACE(what);
        // A row that cannot run here skips only itself.
        const auto skip = [&](const char* why) {
            skipped.add(what, why);
            QFile::remove(relocation::journal_path());
        };
        remake_library(60);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty()) {
                skip("mounting a tmpfs is not allowed here");
                continue;
            }
        }
        const QString target = base + QStringLiteral("/new root %1").arg(case_no++);
        const QString old_root = root;
        // A folder that must come out as it went in: a stranger's, the one
        // an outside link points to, an older copy of the data.
        const QString kept = work.file(QStringLiteral("kept %1").arg(case_no));
        const QString kept_rel = QDir(work.path()).relativeFilePath(kept);
        if (row.new_root == NewRoot::OlderCopy || row.new_root == NewRoot::Backup) {
            for (auto it = library.cbegin(); it != library.cend(); ++it) {
                if (it.value().startsWith("-> ")) {
                    QFile::link(QString::fromUtf8(it.value().mid(3)), kept + QLatin1Char('/') + it.key());
                    continue;
                }
                work.write(kept_rel + QLatin1Char('/') + it.key(),
                           row.new_root == NewRoot::Backup ? it.value() : QByteArray(it.value().size(), '#'));
            }
            QDir().mkpath(kept + QStringLiteral("/thumbnail/empty_folder"));
        }
        reset_process_state();  // the probe writes settings.json; this process reads it afresh

        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE), {work.path(), target, QString::fromLatin1(row.kill_at), QStringLiteral("3")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitStatus(), QProcess::CrashExit) << probe.readAllStandardError().toStdString();
        const QString journal = relocation::journal_path();
        ASSERT_TRUE(QFileInfo::exists(journal));

        Json written = read_json(journal);
        ASSERT_TRUE(written.is_object());
        QString named_new_root = QDir(target).canonicalPath();
        // Whole, as the journal of a move there would be: its folder
        // settings name that folder too.
        const auto name_new_root = [&](const QString& r) {
            named_new_root = r;
            written["new_root"] = r.toStdString();
            written["to"] = {{"all_data_folder", r.toStdString()},
                             {"thumbnail_folder", (r + QStringLiteral("/thumbnail")).toStdString()},
                             {"data_index_folder", (r + QStringLiteral("/index")).toStdString()},
                             {"temp_folder", (r + QStringLiteral("/temp")).toStdString()}};
        };
        switch (row.new_root) {
        case NewRoot::Target:
            break;
        case NewRoot::Strangers:
            work.write(kept_rel + QStringLiteral("/photo.jpg"), QByteArray(3000, 'p'));
            work.write(kept_rel + QStringLiteral("/2023/letter.txt"), "Dear ...");
            name_new_root(kept);
            break;
        case NewRoot::Alias: {
            const QString alias = work.file(QStringLiteral("alias %1").arg(case_no));
            ASSERT_TRUE(QFile::link(work.path(), alias));
            name_new_root(alias + QLatin1Char('/') + QDir(work.path()).relativeFilePath(old_root));
            break;
        }
        case NewRoot::BindMount: {
            const QString point = bind_mount(old_root);
            if (point.isEmpty()) {
                skip("bind mounts are not allowed here");
                continue;
            }
            name_new_root(point);
            break;
        }
        case NewRoot::OlderCopy:
        case NewRoot::Backup:
            name_new_root(kept);
            break;
        case NewRoot::BindMountOfSub: {
            const QString point = bind_mount(old_root + QStringLiteral("/thumbnail/empty_folder"));
            if (point.isEmpty()) {
                skip("bind mounts are not allowed here");
                continue;
            }
            name_new_root(point);
            break;
        }
        }
        if (row.cleaned != Cleaned::Nothing) {
            for (int i = 0; i < 60; ++i)
                ASSERT_TRUE(QFile::remove(old_root + QStringLiteral("/thumbnail/3/p%1.jpg").arg(i)));
            if (row.cleaned == Cleaned::HalfAndACopyChanged) {
                QFile f(target + QStringLiteral("/thumbnail/3/p0.jpg"));
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                f.write("#");
                library[QStringLiteral("thumbnail/3/p0.jpg")][0] = '#';  // as the library now holds it
            }
        }
        if (row.state)
            written["state"] = row.state;
        // The earlier versions made no mark.
        if (row.no_list || row.no_identity || row.previous)
            written.erase("token");
        if (row.no_list) {
            ASSERT_TRUE(written.contains("entries"));
            written.erase("entries");
        }
        if (row.no_identity) {
            for (Json& e : written["entries"])
                if (e[0] == "f") {
                    ASSERT_EQ(e.size(), 4u) << e.dump();
                    e.erase(3);
                }
        }
        if (row.previous) {
            for (Json& e : written["entries"])
                if (e[0] == "f")
                    e[3].erase("mtime");
        }
        if (row.forged != Forged::No) {
            // A listed file still at its old place and not yet at the new one.
            Json* listed = nullptr;
            for (Json& e : written["entries"]) {
                const QString rel = QString::fromStdString(e[1].get<std::string>());
                if (e[0] == "f" && QFileInfo(old_root + QLatin1Char('/') + rel).isFile() &&
                    !QFileInfo::exists(target + QLatin1Char('/') + rel)) {
                    listed = &e;
                    break;
                }
            }
            ASSERT_TRUE(listed);
            const QString stranger = target + QLatin1Char('/') + QString::fromStdString((*listed)[1].get<std::string>());
            ASSERT_TRUE(QFileInfo(QFileInfo(stranger).absolutePath()).isDir());
            QFile f(stranger);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(qsizetype((*listed)[2].get<std::uint64_t>()), '#'));
            f.close();
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(stranger).constData(), &st), 0);
            (*listed)[3]["ino"] = std::uint64_t(st.st_ino);
            if (row.forged == Forged::InodeAndTime)
                (*listed)[3]["mtime"] = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
        if (row.link_inside) {
            const QByteArray victim(1234, 'v');
            work.write(kept_rel + QStringLiteral("/victim.txt"), victim);
            ASSERT_TRUE(QFile::link(kept, old_root + QStringLiteral("/evil")));
            const QString copy = named_new_root + QStringLiteral("/evil/victim.txt");
            QDir().mkpath(QFileInfo(copy).absolutePath());
            QFile f(copy);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(victim);
            f.close();
            // Listed as the move lists a file, with the inode of the very
            // file at the new root where the list gives inodes.
            Json file = Json::array({"f", "evil/victim.txt", 1234});
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(copy).constData(), &st), 0);
            if (std::any_of(written["entries"].begin(), written["entries"].end(),
                            [](const Json& e) { return e[0] == "f" && e.size() == 4; }))
                file.push_back(Json{{"ino", std::uint64_t(st.st_ino)}});
            written["entries"].push_back(Json::array({"d", "evil"}));
            written["entries"].push_back(file);
        }
        if (row.state || row.new_root != NewRoot::Target || row.no_list || row.no_identity || row.link_inside ||
            row.previous || row.forged != Forged::No) {
            QFile f(journal);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray::fromStdString(written.dump(4)));
        }
        if (row.twice_named) {
            QString moved;
            QDirIterator it(target, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (moved.isEmpty() && it.hasNext())
                if (const QString p = it.next();
                    !QFileInfo(p).isSymLink() && !QFileInfo(p).fileName().startsWith(QLatin1String(".oriventa-move-")))
                    moved = p;
            ASSERT_FALSE(moved.isEmpty());
            const QString old_name = old_root + QLatin1Char('/') + QDir(target).relativeFilePath(moved);
            ASSERT_EQ(::link(QFile::encodeName(moved).constData(), QFile::encodeName(old_name).constData()), 0);
        }
        if (row.mark_link) {
            const QString mark =
                target + QStringLiteral("/.oriventa-move-") + QString::fromStdString(written["token"].get<std::string>());
            const QByteArray token = read_bytes(mark);
            ASSERT_FALSE(token.isEmpty());
            const QString elsewhere = work.write(kept_rel + QStringLiteral("/mark"), token);
            ASSERT_TRUE(QFile::remove(mark));
            ASSERT_TRUE(QFile::link(elsewhere, mark));
        }
        QString held;
        if (row.held) {
            QDirIterator it(target, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (held.isEmpty() && it.hasNext())
                if (const QString p = it.next(); !QFileInfo(p).isSymLink() && !p.endsWith(QLatin1String(relocation::files::kTmpSuffix)) &&
                                                 !QFileInfo(p).fileName().startsWith(QLatin1String(".oriventa-move-")))
                    held = p;  // one of the library's, not a copy cut short or the move's mark
            ASSERT_FALSE(held.isEmpty());
            if (!hold(held)) {
                skip("bind mounts are not allowed here");
                continue;
            }
        }
        const QByteArray journal_before = read_bytes(journal);
        const QMap<QString, QByteArray> old_before = contents(old_root);
        const QMap<QString, QByteArray> new_before = contents(target);
        const QMap<QString, QByteArray> kept_before = contents(kept);
        reset_process_state();
        const Json settings_before = SettingChangeValueFactory::create_setting_change_value().get_value("all_data_folder");

        // The next start.
        reset_process_state();
        const relocation::Recovery r = relocation::recover_journal();
        EXPECT_FALSE(r.line.isEmpty());
        EXPECT_EQ(r.stopped, row.ends == Ends::Refused || row.ends == Ends::Split) << r.line.toStdString();
        reset_process_state();
        const QString named = SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder");
        switch (row.ends) {
        case Ends::AtNew:
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_EQ(named, QDir(target).canonicalPath());
            EXPECT_TRUE(whole_at(target));
            EXPECT_FALSE(QFileInfo::exists(old_root)) << "the old root's empty folders are left";
            EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("data_index_folder"),
                      QDir(target).canonicalPath() + QStringLiteral("/index"));
            break;
        case Ends::AtOld:
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_EQ(named, old_root);
            EXPECT_TRUE(whole_at(old_root));
            EXPECT_EQ(file_count(target), 0);
            break;
        case Ends::Split: {
            EXPECT_TRUE(r.line.contains(held)) << r.line.toStdString();
            ASSERT_TRUE(QFileInfo::exists(journal)) << "the only record of the split library is gone";
            EXPECT_EQ(read_json(journal)["state"], "moving");
            EXPECT_EQ(named, old_root);
            QMap<QString, QByteArray> both = without_mark(contents(target));
            both.insert(contents(old_root));
            EXPECT_EQ(both, library) << "a file was lost";
            // Once the file can move, the next start undoes the move.
            release(held);
            reset_process_state();
            const relocation::Recovery again = relocation::recover_journal();
            EXPECT_FALSE(again.stopped) << again.line.toStdString();
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_TRUE(whole_at(old_root));
            EXPECT_EQ(file_count(target), 0);
            break;
        }
        case Ends::Refused:
            EXPECT_EQ(read_bytes(journal), journal_before) << "the journal is left for the user";
            EXPECT_EQ(r.old_root, old_root);
            EXPECT_EQ(r.new_root, named_new_root);
            EXPECT_EQ(Json(named.toStdString()), settings_before) << "the settings were switched";
            if (QByteArray(row.kill_at) == "moving") {
                EXPECT_EQ(named, old_root);
            }
            EXPECT_EQ(contents(old_root), old_before) << "the old root was touched";
            EXPECT_EQ(contents(target), new_before) << "the new root was touched";
            EXPECT_EQ(contents(kept), kept_before) << "a folder outside the move was touched";
            if (row.new_root == NewRoot::Strangers) {
                EXPECT_EQ(kept_before.size(), 2);
            }
            if (row.new_root == NewRoot::OlderCopy || row.new_root == NewRoot::Backup) {
                EXPECT_EQ(kept_before.size(), library.size());
            }
            if (row.link_inside) {
                EXPECT_EQ(kept_before.size(), 1);
            }
            QFile::remove(journal);
            break;
        }
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

TEST_F(RelocationTest, AProbeThatIsNotKilledCompletes)
{
    make_library(5);
    const QString target = work.file(QStringLiteral("new"));
    reset_process_state();
    QProcess probe;
    probe.start(QStringLiteral(RELOCATION_PROBE), {work.path(), target, QStringLiteral("none")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    reset_process_state();
    EXPECT_EQ(relocation::recover(), QString());  // nothing to do
    EXPECT_TRUE(whole_at(QDir(target).canonicalPath()));
}

// Run as an ordinary user (permissions apply): one file that cannot be read
// stops a move across file systems, and one folder that cannot be written
// stops a move within one; either way everything is put back.
TEST_F(RelocationTest, UnreadableFileOrLockedFolderPutsEverythingBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    struct Row {
        const char* what;
        bool across;
        const char* lock;  // relative path made inaccessible
        mode_t mode;
    } rows[] = {
        {"unreadable file across file systems", true, "index/1.index", 0000},
        {"folder that cannot be written within one", false, "thumbnail/1/sub", 0555},
    };
    int n = 0;
    SkippedRows skipped;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remake_library(10);
        QString base = work.path();
        if (row.across) {
            base = mount_tmpfs(QStringLiteral("16m"));
            if (base.isEmpty()) {
                skipped.add(row.what, "mounting a tmpfs is not allowed here");
                continue;
            }
        }
        // The user nobody may use everything but the one locked entry.
        open_up(work.path());
        open_up(base);
        ::chmod((root + QLatin1Char('/') + QLatin1String(row.lock)).toLocal8Bit().constData(), row.mode);
        const QString target = base + QStringLiteral("/target%1").arg(n++);
        reset_process_state();
        QProcess probe;
        probe.start(QStringLiteral(RELOCATION_PROBE),
                    {work.path(), target, QStringLiteral("none"), QStringLiteral("2"), QStringLiteral("nobody")});
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitCode(), 3) << err.toStdString();
        ::chmod((root + QLatin1Char('/') + QLatin1String(row.lock)).toLocal8Bit().constData(), 0777);
        reset_process_state();
        EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder"), root);
        EXPECT_TRUE(whole_at(root));
        EXPECT_EQ(file_count(target), 0);
        EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
    }
    if (skipped.all_of(std::size(rows)))
        GTEST_SKIP() << skipped.text();
    report(skipped);
}

// Run as an ordinary user: a chosen folder that user may not read is
// refused as one that cannot be read, not as one that is not empty, and
// nothing moves.
TEST_F(RelocationTest, AFolderThatMayNotBeReadIsRefusedAsUnreadable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    make_library(2);
    const QString locked = work.file(QStringLiteral("locked"));
    QDir().mkpath(locked + QStringLiteral("/inside"));
    open_up(work.path());
    ::chmod(QFile::encodeName(locked).constData(), 0);
    reset_process_state();
    QProcess probe;
    probe.start(QStringLiteral(RELOCATION_PROBE),
                {work.path(), locked, QStringLiteral("none"), QStringLiteral("2"), QStringLiteral("nobody")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString err = QString::fromUtf8(probe.readAllStandardError());
    ::chmod(QFile::encodeName(locked).constData(), 0777);
    EXPECT_EQ(probe.exitCode(), 3) << err.toStdString();
    // In the words of the window, not the system's English.
    EXPECT_TRUE(err.contains(QStringLiteral("refused: 无法读取所选文件夹：%1（没有访问权限）").arg(locked)))
        << err.toStdString();
    reset_process_state();
    EXPECT_EQ(SettingChangeValueFactory::create_setting_change_value().get_text("all_data_folder"), root);
    EXPECT_TRUE(whole_at(root));
    EXPECT_TRUE(QFileInfo(locked + QStringLiteral("/inside")).isDir());
    EXPECT_FALSE(QFileInfo::exists(relocation::journal_path()));
}
