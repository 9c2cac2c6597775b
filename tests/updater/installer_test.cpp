// The package apply against real zip files and a real installation folder:
// hostile packages are refused with the installation untouched; a good one is
// installed with its deletions; a failure halfway puts every byte back.

#include "updater/installer.h"
#include "updater/file_ops.h"
#include "updater/process_control.h"
#include "updater/update_lock.h"
#include "updater_test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QStorageInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "time_scale.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <functional>
#include <future>
#include <sys/stat.h>

using namespace upd_test;

namespace {

// What `running` returns, once it has returned: a call that still waits after
// five seconds fails the test, and a writer comes and goes at the pipe
// `writer_end` until it lets the call go.
bool returned_without_a_writer(std::future<bool>& running, const QString& writer_end, const char* waiting)
{
    if (running.wait_for(std::chrono::milliseconds(scaled_ms(5000))) != std::future_status::ready) {
        ADD_FAILURE() << waiting;
        while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            const int w = ::open(QFile::encodeName(writer_end).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0)
                ::close(w);
        }
    }
    return running.get();
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        install = tmp.path() + QStringLiteral("/install");
        outside = tmp.path() + QStringLiteral("/outside");
        write_file(install + QStringLiteral("/Oriventa"), "program v1");
        write_file(install + QStringLiteral("/updater"), "updater v1");
        write_file(install + QStringLiteral("/a.txt"), "old a");
        write_file(install + QStringLiteral("/keep.txt"), "keep");
        write_file(install + QStringLiteral("/remove_me.txt"), "remove me");
        write_file(install + QStringLiteral("/gone/old.dll"), "old dll");
        write_file(install + QStringLiteral("/lib/libx.so.1"), "library");
        write_file(install + QStringLiteral("/data/db.sqlite"), "user data");
        write_file(outside + QStringLiteral("/victim.txt"), "victim");
        ::chmod(QFile::encodeName(install + QStringLiteral("/Oriventa")).constData(), 0755);
        ASSERT_EQ(::symlink("libx.so.1", QFile::encodeName(install + QStringLiteral("/lib/libx.so")).constData()), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(install + QStringLiteral("/outlink")).constData()), 0);
        package = tmp.path() + QStringLiteral("/update.zip");
    }

    bool apply(updater::Failure* error, QList<int>* progress = nullptr,
               const std::function<void(updater::PackageLimits&)>& limit = {})
    {
        updater::Installer installer(install, QStringLiteral("updater"));
        installer.program_name = QStringLiteral("Oriventa");
        installer.limits.max_member_bytes = 1 << 20;
        if (limit)
            limit(installer.limits);
        installer.band = [progress](int start, int end) {
            for (int v = start + 1; v <= end && progress; ++v)
                progress->append(v);
        };
        return installer.apply(package, error);
    }

    QTemporaryDir tmp;
    QString install, outside, package;
};

Member list(const QByteArray& text) { return {"deleted_files.txt", text}; }

// The names a refusal may quote as they are: the members' paths and their
// parts, and the lines of their deletion lists.
QStringList names_of(const std::list<Member>& members)
{
    QStringList names;
    for (const Member& m : members) {
        names << QString::fromUtf8(m.name) << QString::fromUtf8(m.name).split(QLatin1Char('/'));
        if (m.name == "deleted_files.txt")
            names << QString::fromUtf8(m.data).split(QLatin1Char('\n'));
    }
    return names;
}

// What a person reads of a refusal: Chinese, with `fragment` in it, and no
// English apart from the names it quotes.
void in_the_persons_words(const updater::Failure& error, const char* fragment, const QStringList& names = {})
{
    EXPECT_TRUE(error.shown.contains(QString::fromUtf8(fragment))) << error.shown.toStdString();
    EXPECT_TRUE(has_chinese(error.shown)) << error.shown.toStdString();
    EXPECT_EQ(english_words(error.shown, names), "") << error.shown.toStdString();
}

// `bytes` with the member headers (local and central) of the member whose
// local header starts at `local` changed by `change(header, is_central)`.
QByteArray with_both_headers_of(QByteArray bytes, const QByteArray& name,
                                const std::function<void(QByteArray&, qsizetype, bool)>& change)
{
    const qsizetype local = bytes.indexOf(QByteArray("PK\x03\x04", 4));
    const qsizetype central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    EXPECT_GE(local, 0);
    EXPECT_GE(central, 0);
    for (qsizetype at = local; at >= 0; at = bytes.indexOf(QByteArray("PK\x03\x04", 4), at + 4)) {
        if (bytes.mid(at + 30, name.size()) == name)
            change(bytes, at, false);
    }
    for (qsizetype at = central; at >= 0; at = bytes.indexOf(QByteArray("PK\x01\x02", 4), at + 4)) {
        if (bytes.mid(at + 46, name.size()) == name)
            change(bytes, at, true);
    }
    return bytes;
}

struct HostileCase {
    const char* label;
    std::list<Member> members;
    const char* expected;  // a fragment of the refusal in the log
    const char* shown;     // and of the person's words
    std::function<void(updater::PackageLimits&)> limit = {};
};

TEST_F(InstallerTest, HostilePackagesAreRefusedBeforeAnythingIsWritten)
{
    const QByteArray big(2 << 20, '\0');
    const std::vector<HostileCase> cases = {
        {"zip slip", {{"../outside/evil.txt", "x"}, list("")}, "leads out", "更新包中的路径指向安装文件夹之外"},
        {"nested zip slip", {{"bin/../../outside/evil.txt", "x"}, list("")}, "leads out", "更新包中的路径指向安装文件夹之外"},
        {"absolute path", {{"/tmp/oriventa-evil.txt", "x"}, list("")}, "absolute path", "更新包中的路径是绝对路径"},
        {"backslash path", {{"..\\outside\\evil.txt", "x"}, list("")}, "backslash", "更新包中的路径含有反斜杠"},
        {"drive letter", {{"C:/evil.txt", "x"}, list("")}, "drive letter", "更新包中的路径带有盘符"},
        {"temporary copy's name", {{"a.txt.update-tmp", "x"}, list("")}, "reserved name", "更新程序临时文件的名称"},
        {"symlink member", {{"lib/evil", "/etc/passwd", Member::Symlink}, list("")}, "symbolic link", "更新包中有符号链接"},
        {"device member", {{"lib/fifo", "", Member::Fifo}, list("")}, "special file", "更新包中有特殊文件"},
        {"member through an installed link", {{"outlink/evil.txt", "x"}, list("")}, "symbolic link in the installation",
         "更新包中的路径经过安装文件夹中的一个符号链接"},
        {"member in the backup folder", {{"backup_/a.txt", "x"}, list("")}, "own working files",
         "更新包中的路径指向更新程序自己的工作文件"},
        {"member over the size limit", {{"big.bin", big}, list("")}, "size limit", "更新包中的文件超过大小上限"},
        {"more members than allowed", {{"a.txt", "x"}, {"b.txt", "x"}, list("")}, "too many members", "更新包中的文件太多",
         [](updater::PackageLimits& l) { l.max_members = 2; }},
        {"more bytes than allowed", {{"a.txt", "12345"}, {"b.txt", "12345"}, list("")}, "unpacks to more than",
         "更新包解压后超过", [](updater::PackageLimits& l) { l.max_total_bytes = 8; }},
        {"member replacing a folder", {{"lib", "x"}, list("")}, "replace a folder", "会替换安装文件夹中的一个文件夹"},
        {"member both a file and a folder", {{"x", "x"}, {"x/y.txt", "y"}, list("")}, "both a file and a folder",
         "既是文件又是文件夹"},
        {"member whose folder is a file", {{"a.txt/x.txt", "x"}, list("")}, "needs a folder", "但安装文件夹中那里是一个文件"},
        {"member folder where the program stands", {{"Oriventa/plugin.so", "x"}, list("")}, "needs a folder",
         "需要在 Oriventa 处有一个文件夹"},
        {"member name over 255 bytes", {{QByteArray(256, 'n'), "x"}, list("")}, "name too long", "更新包中的文件名太长"},
        {"member name too long for its temporary copies", {{"data/" + QByteArray(250, 'n'), "x"}, list("")}, "name too long",
         "更新包中的文件名太长"},
        {"member path of 5000 characters", {{QByteArray(5000, 'd').replace(QByteArray(100, 'd'), QByteArray(99, 'd') + '/') + "x", "x"}, list("")}, "path too long",
         "更新包中的路径太长"},
        {"no deletion list", {{"a.txt", "new a"}}, "no deleted_files.txt", "更新包的根目录下没有删除清单 deleted_files.txt"},
        {"deletion list over its size limit", {{"a.txt", "new a"}, list("a.txt\nb.txt\n")}, "deleted_files.txt is over the size limit",
         "删除清单 deleted_files.txt 超过大小上限", [](updater::PackageLimits& l) { l.max_list_bytes = 4; }},
        {"deletion list not text", {{"a.txt", "new a"}, list("a.txt\n\xff\xfe\n")}, "not valid UTF-8", "文字编码无法识别"},
        {"deletion traversal", {{"a.txt", "new a"}, list("a.txt\n../outside/victim.txt\n")}, "leads out",
         "删除清单 deleted_files.txt 中的路径指向安装文件夹之外"},
        {"deletion absolute", {{"a.txt", "new a"}, list("/etc/hostname\n")}, "absolute path",
         "删除清单 deleted_files.txt 中的路径是绝对路径"},
        // (libzip will not write such a member name: the same check serves both.)
        {"deletion with a control character", {{"a.txt", "new a"}, list("a\x01.txt\n")}, "control character",
         "删除清单 deleted_files.txt 中的路径含有控制字符"},
        {"deletion backslash", {{"a.txt", "new a"}, list("..\\outside\\victim.txt\n")}, "backslash",
         "删除清单 deleted_files.txt 中的路径含有反斜杠"},
        {"deletion of a folder", {{"a.txt", "new a"}, list("lib\n")}, "names a folder", "是文件夹，不是文件"},
        {"deletion of the backup", {list("backup_/a.txt\n")}, "own working files",
         "删除清单 deleted_files.txt 中的路径指向更新程序自己的工作文件"},
        {"deletion of the updater", {list("updater\n")}, "updater itself", "要删除更新程序自己"},
        {"deletion through a link", {list("outlink/victim.txt\n")}, "symbolic link in the installation",
         "删除清单 deleted_files.txt 中的路径经过安装文件夹中的一个符号链接"},
    };
    const auto before = snapshot(install);
    const auto outside_before = snapshot(outside);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        make_zip(package, c.members);
        updater::Failure error;
        EXPECT_FALSE(apply(&error, nullptr, c.limit));
        EXPECT_TRUE(error.logged.contains(QLatin1String(c.expected))) << error.logged.toStdString();
        in_the_persons_words(error, c.shown, names_of(c.members));
        EXPECT_EQ(snapshot(install), before);
        EXPECT_EQ(snapshot(outside), outside_before);
    }
}

TEST_F(InstallerTest, BrokenArchivesAreRefusedWithTheInstallationUnchanged)
{
    make_zip(package, {{"a.txt", QByteArray(5000, 'n'), Member::File, 0, true}, list("")});
    const QByteArray good = read_file(package);
    // The declared size of a.txt shrunk in both headers: the real bytes say more.
    QByteArray lying = good;
    const qsizetype central = lying.indexOf(QByteArray("PK\x01\x02", 4));
    ASSERT_GT(central, 0);
    const char ten[4] = {10, 0, 0, 0};
    lying.replace(22, 4, ten, 4);
    lying.replace(central + 24, 4, ten, 4);
    // The method of a.txt changed to one nothing here can unpack (6, implode).
    const QByteArray imploded = with_both_headers_of(good, "a.txt", [](QByteArray& b, qsizetype at, bool is_central) {
        b[at + (is_central ? 10 : 8)] = 6;
    });
    // A second member renamed to the first one's name in both headers.
    make_zip(package, {{"a.txt", "one", Member::File, 0, true}, {"b.txt", "two", Member::File, 0, true}, list("")});
    const QByteArray twice = with_both_headers_of(read_file(package), "b.txt", [](QByteArray& b, qsizetype at, bool is_central) {
        b[at + (is_central ? 46 : 30)] = 'a';
    });

    struct Broken {
        const char* label;
        QByteArray bytes;
        const char* expected;
        const char* shown;
    };
    const std::vector<Broken> cases = {
        {"not a zip", QByteArray("this is not an archive at all"), "not a readable zip", "更新包已损坏，或不是压缩包"},
        {"truncated", good.left(good.size() / 2), "not a readable zip", "更新包已损坏，或不是压缩包"},
        {"empty file", QByteArray(), "not a readable zip", "更新包已损坏，或不是压缩包"},
        {"declared size smaller than the data", lying, "a.txt", "更新包中的文件比它登记的 10 字节多，已损坏"},
        {"a method nothing unpacks", imploded, "unsupported compression", "更新包中的文件用了不支持的压缩方式"},
        // libzip refuses such a directory itself.
        {"one member twice", twice, "not a readable zip", "更新包已损坏，或不是压缩包"},
    };
    const auto before = snapshot(install);
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(package, c.bytes);
        updater::Failure error;
        EXPECT_FALSE(apply(&error));
        EXPECT_TRUE(error.logged.contains(QLatin1String(c.expected))) << error.logged.toStdString();
        in_the_persons_words(error, c.shown, {QStringLiteral("a.txt")});
        EXPECT_EQ(snapshot(install), before);
    }
    updater::Failure error;
    QFile::remove(package);
    EXPECT_FALSE(apply(&error));
    EXPECT_TRUE(error.logged.contains(QLatin1String("No such file"))) << error.logged.toStdString();
    in_the_persons_words(error, "无法打开更新包");
    in_the_persons_words(error, "文件或文件夹不存在");

    // A pipe where the package was checked to be a file (swapped since, or
    // a link to one): its open must not wait for a writer.
    const QString fifo = tmp.path() + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a pipe" : "a pipe");
        QFile::remove(package);
        ASSERT_EQ(link ? ::symlink(QFile::encodeName(fifo).constData(), QFile::encodeName(package).constData())
                       : ::mkfifo(QFile::encodeName(package).constData(), 0644),
                  0);
        const QString writer_end = link ? fifo : package;
        auto applied = std::async(std::launch::async, [&] { return apply(&error); });
        EXPECT_FALSE(returned_without_a_writer(applied, writer_end, "the package's open waits for a writer"));
        EXPECT_TRUE(error.logged.contains(QLatin1String("not a regular file"))) << error.logged.toStdString();
        in_the_persons_words(error, "更新包不是普通文件");
        EXPECT_EQ(snapshot(install), before);
    }
}

TEST_F(InstallerTest, GoodPackageIsInstalledWithItsDeletions)
{
    const time_t when = 1577836800;  // 2020-01-01
    make_zip(package, {{"a.txt", "new a", Member::File, when},
                       {"Oriventa", "program v2", Member::File, 0, false, true},
                       {"run.sh", "#!/bin/sh\n", Member::File, 0, false, false},
                       {"bin/", "", Member::Folder},
                       {"bin/tool.dll", "tool"},
                       {"empty/", "", Member::Folder},
                       {"sub/deleted_files.txt", "keep.txt\n"},
                       {"data/new.txt", "new data"},
                       list("remove_me.txt  \r\n\r\n\tgone/old.dll\r\nnot_there.txt\n   \n")});
    auto expected = snapshot(install);
    QList<int> progress;
    updater::Failure error;
    ASSERT_TRUE(apply(&error, &progress)) << error.logged.toStdString();

    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");
    EXPECT_EQ(QFileInfo(install + QStringLiteral("/a.txt")).lastModified().toSecsSinceEpoch(), when);
    EXPECT_EQ(read_file(install + QStringLiteral("/bin/tool.dll")), "tool");
    // Permissions: kept from the replaced file when the archive has none,
    // the archive's own otherwise, never writable by others.
    EXPECT_EQ(read_file(install + QStringLiteral("/Oriventa")), "program v2");
    EXPECT_EQ(QFile::permissions(install + QStringLiteral("/Oriventa")) & QFile::ExeOwner, QFile::ExeOwner);
    EXPECT_FALSE(QFile::permissions(install + QStringLiteral("/run.sh")) & QFile::WriteOther);
    EXPECT_EQ(read_file(install + QStringLiteral("/data/new.txt")), "new data");
    EXPECT_EQ(read_file(install + QStringLiteral("/keep.txt")), "keep");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/remove_me.txt")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/gone/old.dll")));
    EXPECT_TRUE(QFileInfo(install + QStringLiteral("/gone")).isDir());
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/empty")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/sub")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/deleted_files.txt")));
    for (const char* left : {"backup_", "temp_update", "update_journal.json"})
        EXPECT_FALSE(QFileInfo::exists(install + QLatin1Char('/') + QLatin1String(left))) << left;

    // Everything else is exactly as it was.
    const auto after = snapshot(install);
    for (const char* changed : {"a.txt", "Oriventa", "remove_me.txt", "gone/old.dll"})
        expected.remove(QLatin1String(changed));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();

    QList<int> bands;
    for (int v = 12; v <= 100; ++v) {
        if (v != 16 && v != 31 && v != 81 && v != 91)
            bands.append(v);
    }
    EXPECT_EQ(progress, bands);
}

TEST_F(InstallerTest, FailureHalfwayRestoresEveryByte)
{
    const QString blocker = install + QStringLiteral("/blocker");
    write_file(blocker, "a file where the package wants a folder");
    write_file(install + QStringLiteral("/data/sub/keep.bin"), "kept");
    make_zip(package, {{"a.txt", "new a"},
                       {"lib/libx.so.1", "new library"},
                       {"newdir/n.txt", "n"},
                       {"data/db.sqlite", "replaced user data"},
                       {"data/fresh/f.txt", "created in data"},
                       {"blocker/x.txt", "cannot land"},
                       list("keep.txt\n")});
    const auto before = snapshot(install);
    // The check refuses a file in the way: it comes only after the check
    // (another program wrote it), so the copy finds it halfway.
    const QByteArray blocker_text = read_file(blocker);
    QFile::remove(blocker);
    updater::Installer installer(install, QStringLiteral("updater"));
    installer.program_name = QStringLiteral("Oriventa");
    installer.band = [&](int start, int) {
        if (start == 16)
            write_file(blocker, blocker_text);
    };
    updater::Failure error;
    EXPECT_FALSE(installer.apply(package, &error));
    EXPECT_TRUE(error.logged.contains(QLatin1String("blocker"))) << error.logged.toStdString();
    EXPECT_TRUE(error.logged.startsWith(QLatin1String("[Errno "))) << error.logged.toStdString();
    // Every byte back, and nothing of the apply left (no backup, no staging,
    // no journal).
    EXPECT_EQ(snapshot(install), before);

    make_zip(package, {{"a.txt", "newer a"}, list("")});
    ASSERT_TRUE(apply(&error)) << error.logged.toStdString();
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "newer a");
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/backup_")));
}

TEST_F(InstallerTest, ExecutablesStayExecutableWhateverTheArchiveSays)
{
    write_file(install + QStringLiteral("/tool.sh"), "#!/bin/sh\n");
    ::chmod(QFile::encodeName(install + QStringLiteral("/tool.sh")).constData(), 0755);
    struct Case {
        const char* name;
        int archive_mode;
        mode_t expected;
    };
    const Case cases[] = {
        // An executable that is replaced keeps its mode, whatever the archive says.
        {"Oriventa", 0644, 0755},
        {"Oriventa", 0600, 0755},
        {"tool.sh", 0600, 0755},
        {"tool.sh", 0777, 0755},
        {"updater", 0600, 0700},   // the updater itself, not executable before (a fixture file): made so
        {"a.txt", 0644, 0644},     // a data file stays one
        {"newfile", 0600, 0600},   // a new file keeps the archive's bits
        {"a.txt", 0777, 0755},     // never writable by others
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<Member> members{{c.name, "new content"}, list("")};
        members.front().mode = c.archive_mode;
        make_zip(package, members);
        updater::Failure error;
        ASSERT_TRUE(apply(&error)) << error.logged.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(install + QLatin1Char('/') + QLatin1String(c.name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

TEST_F(InstallerTest, AKeptBackupBringsTheOldInstallationBackOrGoes)
{
    write_file(install + QStringLiteral("/data/sub/keep.bin"), "kept");
    make_zip(package, {{"Oriventa", "program v2"},
                       {"newdir/n.txt", "n"},
                       {"data/db.sqlite", "migrated"},
                       {"data/fresh/f.txt", "created in data"},
                       list("remove_me.txt\n")});
    const auto before = snapshot(install);
    const QString journal = install + QStringLiteral("/update_journal.json");
    const auto phase = [&journal] {
        return QJsonDocument::fromJson(read_file(journal)).object().value(QStringLiteral("phase")).toString();
    };
    struct Ending {
        const char* name;
        bool is_new;  // the installation it ends with
    };
    // Killed while the new program is watched: nobody saw it start, so the
    // old installation comes back. Killed once the watch has ended (the
    // journal says so before the backup goes): the new one stays.
    for (const Ending ending : {Ending{"undo", false}, Ending{"discard", true}, Ending{"killed while watched, then recovered", false},
                                Ending{"killed while the backup goes, then recovered", true}}) {
        SCOPED_TRACE(ending.name);
        updater::Installer installer(install, QStringLiteral("updater"));
        installer.program_name = QStringLiteral("Oriventa");
        installer.keep_backup = true;
        updater::Failure error;
        ASSERT_TRUE(installer.apply(package, &error)) << error.logged.toStdString();
        // The new installation is in place; the backup and the journal are
        // left of the apply until the new program has been seen to start.
        EXPECT_EQ(read_file(install + QStringLiteral("/Oriventa")), "program v2");
        EXPECT_EQ(read_file(install + QStringLiteral("/data/db.sqlite")), "migrated");
        EXPECT_TRUE(QFileInfo(install + QStringLiteral("/backup_")).isDir());
        EXPECT_EQ(phase(), QStringLiteral("watch"));
        EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/temp_update")));
        const QString which = QString::fromLatin1(ending.name);
        const auto after = snapshot(install, {QStringLiteral("backup_"), QStringLiteral("update_journal.json")});
        if (which == QLatin1String("undo")) {
            ASSERT_TRUE(installer.undo(&error)) << error.logged.toStdString();
        } else if (which == QLatin1String("discard")) {
            ASSERT_TRUE(installer.discard_backup(&error)) << error.logged.toStdString();
        } else {
            if (ending.is_new) {
                QJsonObject o = QJsonDocument::fromJson(read_file(journal)).object();
                o.insert(QStringLiteral("phase"), QStringLiteral("committed"));
                write_file(journal, QJsonDocument(o).toJson());
                QFile::remove(install + QStringLiteral("/backup_/a.txt"));  // half of it gone already
            }
            ASSERT_TRUE(updater::Installer(install, QStringLiteral("updater")).recover(&error)) << error.logged.toStdString();
        }
        EXPECT_EQ(snapshot(install), ending.is_new ? after : before);
        EXPECT_FALSE(QFileInfo::exists(journal));
        EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/backup_")));
        // Back to the old installation for the next round.
        QDir(install).removeRecursively();
        SetUp();
        write_file(install + QStringLiteral("/data/sub/keep.bin"), "kept");
    }
}

TEST_F(InstallerTest, RecoveryOfAnApplyLeavesNothingItNoLongerNeeds)
{
    write_file(install + QStringLiteral("/data/sub/keep.bin"), "kept");
    const auto before = snapshot(install);
    updater::Failure error;
    // An apply killed with its files half replaced: the journal says
    // "apply", the backup holds the old installation.
    ASSERT_TRUE(updater::copy_tree(install, install + QStringLiteral("/backup_"), {QStringLiteral("data"), QStringLiteral("backup_")}, &error, true))
        << error.logged.toStdString();
    write_file(install + QStringLiteral("/temp_update/a.txt"), "new a");
    QFile::remove(install + QStringLiteral("/a.txt"));
    write_file(install + QStringLiteral("/a.txt"), "new a");
    write_file(install + QStringLiteral("/update_journal.json"),
               R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");
    ASSERT_TRUE(updater::Installer(install, QStringLiteral("updater")).recover(&error)) << error.logged.toStdString();
    EXPECT_EQ(snapshot(install), before);

    // Leftovers without a journal (an apply killed while it cleaned up).
    write_file(install + QStringLiteral("/backup_/a.txt"), "old a");
    write_file(install + QStringLiteral("/temp_update/a.txt"), "new a");
    ASSERT_TRUE(updater::Installer(install, QStringLiteral("updater")).recover(&error)) << error.logged.toStdString();
    EXPECT_EQ(snapshot(install), before);
}

TEST_F(InstallerTest, TheWholeCheckReadsEveryMemberAndWritesNothing)
{
    // A member whose stored bytes were damaged after packing: its directory
    // entry is fine, only reading its data finds the wrong checksum.
    make_zip(package, {{"a.txt", QByteArray(4000, 'n'), Member::File, 0, true}, list("")});
    QByteArray bytes = read_file(package);
    const qsizetype at = bytes.indexOf(QByteArray(64, 'n'));
    ASSERT_GT(at, 0);
    bytes[at + 10] = 'X';
    write_file(package, bytes);
    const auto before = snapshot(install);
    updater::Installer installer(install, QStringLiteral("updater"));
    updater::Failure error;
    EXPECT_FALSE(installer.check(package, &error));
    EXPECT_TRUE(error.logged.contains(QLatin1String("a.txt"))) << error.logged.toStdString();
    EXPECT_EQ(snapshot(install), before);

    make_zip(package, {{"a.txt", "new a"}, list("remove_me.txt\n")});
    ASSERT_TRUE(installer.check(package, &error)) << error.logged.toStdString();
    EXPECT_EQ(snapshot(install), before);
}

TEST_F(InstallerTest, FreeSpaceCountsWhatIsCopiedNotWhatIsLinked)
{
    // Models far larger than the free space (sparse: they take no room here).
    const QStorageInfo disk(install);
    ASSERT_TRUE(disk.isValid());
    const QString model = install + QStringLiteral("/model/img_model.onnx");
    write_file(model, "");
    ASSERT_EQ(::truncate(QFile::encodeName(model).constData(), off_t(disk.bytesAvailable() + (qint64(1) << 30))), 0);
    make_zip(package, {{"a.txt", "new a"}, list("")});
    updater::Failure error;
    ASSERT_TRUE(apply(&error)) << error.logged.toStdString();
    EXPECT_EQ(read_file(install + QStringLiteral("/a.txt")), "new a");

    // What the apply really copies is counted: the staged files and the
    // saved files under data/.
    updater::Installer installer(install, QStringLiteral("updater"));
    updater::PackagePlan plan;
    plan.total_bytes = 1000;
    updater::PackageMember member;
    member.path = QStringLiteral("data/db.sqlite");
    plan.files.append(member);
    EXPECT_EQ(installer.bytes_needed(plan), 1000 + qint64(QByteArray("user data").size()));
}

TEST_F(InstallerTest, RecoveryRemovesAJournalWriteCutShort)
{
    const auto before = snapshot(install);
    const QString temp = install + QStringLiteral("/update_journal.json.update-tmp");
    for (const bool with_journal : {false, true}) {
        SCOPED_TRACE(with_journal);
        write_file(temp, "{\"phase\": \"appl");
        if (with_journal)
            write_file(install + QStringLiteral("/update_journal.json"), R"({"phase": "prepare"})");
        updater::Installer installer(install, QStringLiteral("updater"));
        updater::Failure error;
        ASSERT_TRUE(installer.recover(&error)) << error.logged.toStdString();
        EXPECT_FALSE(QFileInfo::exists(temp));
        EXPECT_EQ(snapshot(install), before);
    }
}

TEST(CopyFile, APipeInTheFilesPlaceIsRefusedWithoutWaiting)
{
    // A restore copies back what its backup holds; a pipe put where a file
    // was (swapped since it was looked at) must not hold the copy up. One at
    // the copy's temporary name, with no reader, is told as a pipe too, not
    // by the system's "No such device or address".
    struct Row {
        const char* name;
        bool at_source;
    };
    for (const Row& row : {Row{"a pipe as the source", true}, Row{"a pipe at the temporary name", false}}) {
        SCOPED_TRACE(row.name);
        QTemporaryDir tmp;
        const QString src = tmp.path() + QStringLiteral("/saved.sqlite");
        const QString dst = tmp.path() + QStringLiteral("/db.sqlite");
        const QString temp = dst + QLatin1String(updater::kTempSuffix);
        if (!row.at_source)
            write_file(src, "saved rows");
        const QString pipe = row.at_source ? src : temp;
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
        updater::Failure error;
        auto copied = std::async(std::launch::async, [&] { return updater::copy_file_atomic(src, dst, &error); });
        EXPECT_FALSE(returned_without_a_writer(copied, pipe, "the copy waits on the pipe"));
        EXPECT_TRUE(error.logged.contains(QLatin1String("not a regular file but a pipe (FIFO)")))
            << error.logged.toStdString();
        EXPECT_FALSE(error.logged.contains(QLatin1String("No such device"))) << error.logged.toStdString();
        EXPECT_TRUE(error.shown.contains(QStringLiteral("命名管道"))) << error.shown.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dst));
    }
}

TEST(UpdateLock, HeldWhileItsHolderLivesWhateverTheFileSays)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + QStringLiteral("/updater.lock");
    updater::Failure error;
    // Left by a holder that was killed: any content, even none, is no lock.
    for (const QByteArray& left : {QByteArray("999999999\nupdater\nhost\n"), QByteArray()}) {
        upd_test::write_file(path, left);
        updater::UpdateLock lock(path);
        ASSERT_EQ(lock.take(0, &error), updater::UpdateLock::Result::Taken) << error.logged.toStdString();
        EXPECT_EQ(lock.was_left_behind(), !left.isEmpty());
        // A second holder waits its time and is refused.
        updater::UpdateLock second(path);
        EXPECT_EQ(second.take(100, &error), updater::UpdateLock::Result::Held);
        lock.release();
        EXPECT_FALSE(QFileInfo::exists(path)) << "the released lock's file stays";
        EXPECT_EQ(second.take(0, &error), updater::UpdateLock::Result::Taken);
    }
    // Updaters from before hold their lock with QLockFile; each respects the other's.
    {
        QLockFile older(path);
        older.setStaleLockTime(0);
        ASSERT_TRUE(older.tryLock(0));
        updater::UpdateLock lock(path);
        EXPECT_EQ(lock.take(0, &error), updater::UpdateLock::Result::Held);
    }
    {
        updater::UpdateLock lock(path);
        ASSERT_EQ(lock.take(0, &error), updater::UpdateLock::Result::Taken);
        QLockFile older(path);
        older.setStaleLockTime(0);
        EXPECT_FALSE(older.tryLock(0));
    }
    // Whatever else stands there is refused at once, nothing waited on.
    const QByteArray native = QFile::encodeName(path);
    const std::pair<const char*, std::function<void()>> others[] = {
        {"not a regular file", [&] { ASSERT_EQ(::mkfifo(native.constData(), 0644), 0); }},
        {"Is a directory", [&] { ASSERT_TRUE(QDir().mkdir(path)); }},
        {"symbolic link", [&] { ASSERT_EQ(::symlink("elsewhere", native.constData()), 0); }},
    };
    for (const auto& [reason, make] : others) {
        SCOPED_TRACE(reason);
        QFile::remove(path);
        QDir().rmdir(path);
        make();
        updater::UpdateLock lock(path);
        EXPECT_EQ(lock.take(1000, &error), updater::UpdateLock::Result::Failed);
        EXPECT_TRUE(error.logged.contains(QLatin1String(reason))) << error.logged.toStdString();
    }
}

TEST(StartWatch, AProgramThatCannotBeWaitedForIsKeptOnlyWithItsMark)
{
    // Started by a parent that ignores SIGCHLD, the updater's children are
    // reaped by the kernel and waiting for them fails: only the mark can then
    // tell that the new program has started.
    QTemporaryDir tmp;
    struct Case {
        const char* name;
        QByteArray script;  // names the ready channel's variable: it is asked for the mark
        bool kept;
    };
    const Case cases[] = {
        {"ends without its mark", "#!/bin/bash\n# ORIVENTA_UPDATER_READY_FD\nsleep 0.3\n", false},
        {"sends its mark", "#!/bin/bash\necho 'main window ready' >&\"$ORIVENTA_UPDATER_READY_FD\"\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString program = tmp.path() + QStringLiteral("/Oriventa");
        QFile::remove(program);
        upd_test::write_file(program, c.script);
        ASSERT_TRUE(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
        updater::StartWatch watch;
        watch.ready_ms = scaled_ms(20000);
        updater::Failure error;
        QElapsedTimer clock;
        clock.start();
        const bool kept = updater::start_application(program, tmp.path(), watch, &error);
        const qint64 took = clock.elapsed();
        QThread::msleep(ulong(scaled_ms(500)));  // whatever of it is left ends, reaped by the kernel
        ::sigaction(SIGCHLD, &before, nullptr);
        EXPECT_EQ(kept, c.kept) << error.logged.toStdString();
        EXPECT_LT(took, scaled_ms(10000)) << "it waited to its bound";
        if (!c.kept) {
            EXPECT_TRUE(error.logged.contains(QLatin1String("window"))) << error.logged.toStdString();
        }
    }
}

TEST(UpdaterSelfCheck, ANewUpdaterStuckBeforeItRunsIsGivenUpWithinTheBound)
{
    // A write lease held on the new updater's file holds whoever opens it,
    // the exec too (up to the system's lease break time, 45 s by default):
    // the child is stuck before it runs.
    QTemporaryDir tmp;
    const QString updater = tmp.path() + QStringLiteral("/updater");
    upd_test::write_file(updater, "#!/bin/sh\necho updater 9.9\n");
    ASSERT_TRUE(QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOwner));
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;  // the lease's holder is told of the open with SIGIO
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
    const int held = ::open(QFile::encodeName(updater).constData(), O_WRONLY | O_CLOEXEC);
    const int leased = held >= 0 ? ::fcntl(held, F_SETLEASE, F_WRLCK) : -1;
    const int why = errno;
    if (leased != 0) {
        if (held >= 0)
            ::close(held);
        ::sigaction(SIGIO, &before, nullptr);
        ASSERT_GE(held, 0) << std::strerror(why);
        GTEST_SKIP() << "no lease can be taken here: " << std::strerror(why);
    }
    updater::Failure error;
    QElapsedTimer clock;
    clock.start();
    const bool runs = updater::updater_runs(updater, tmp.path(), scaled_ms(1000), &error);
    const qint64 took = clock.elapsed();
    ::close(held);
    ::sigaction(SIGIO, &before, nullptr);
    EXPECT_FALSE(runs);
    EXPECT_LT(took, scaled_ms(10000)) << "it waited for the stuck child";
    EXPECT_TRUE(error.logged.contains(QLatin1String("did not answer --version within"))) << error.logged.toStdString();
}

TEST(UpdaterSelfCheck, TheNewUpdaterGetsNoDescriptorOfOursBeyondItsStandardThree)
{
    QTemporaryDir tmp;
    const QString updater = tmp.path() + QStringLiteral("/updater");
    const QString seen = tmp.path() + QStringLiteral("/fds");
    // It answers, then notes where each descriptor it was given leads (what
    // is open across its own exec of ls).
    upd_test::write_file(updater, "#!/bin/sh\necho updater 9.9\nexec ls -l /proc/self/fd > \"" + QFile::encodeName(seen) + "\"\n");
    ASSERT_TRUE(QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOwner));
    updater::Failure error;
    ASSERT_TRUE(updater::updater_runs(updater, tmp.path(), scaled_ms(20000), &error)) << error.logged.toStdString();
    // "lr-x------ 1 user group 64 <date> 0 -> /dev/null": number and target.
    QStringList fds;
    for (const QString& line : QString::fromUtf8(upd_test::read_file(seen)).split(QLatin1Char('\n'))) {
        const qsizetype arrow = line.indexOf(QLatin1String(" -> "));
        if (arrow > 0)
            fds << line.left(arrow).section(QLatin1Char(' '), -1) + QLatin1Char(' ') + line.mid(arrow + 4);
    }
    ASSERT_FALSE(fds.isEmpty());
    EXPECT_TRUE(fds.contains(QStringLiteral("0 /dev/null"))) << fds.join(QLatin1Char('\n')).toStdString();
    for (const QString& fd : fds) {
        // The listing's own descriptor of the folder it lists aside.
        if (fd.section(QLatin1Char(' '), 0, 0).toInt() > 2 && !fd.section(QLatin1Char(' '), 1).startsWith(QLatin1String("/proc/")))
            ADD_FAILURE() << "left open: " << fd.toStdString();
    }
}

TEST(PackagePaths, DeletionListParsing)
{
    QStringList lines;
    updater::Failure error;
    ASSERT_TRUE(updater::parse_deleted_list("\xEF\xBB\xBF" "a.txt \r\n\r\n\t b/c.dll\t\rd.txt", &lines, &error));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("a.txt"), QStringLiteral("b/c.dll"), QStringLiteral("d.txt")}));
    ASSERT_TRUE(updater::parse_deleted_list("", &lines, &error));
    EXPECT_TRUE(lines.isEmpty());
    for (const QByteArray& bad : {QByteArray("a//b"), QByteArray("./a"), QByteArray("a/.."), QByteArray("temp_update"),
                                 QByteArray("update_journal.json"), QByteArray("a\x01" "b"), QByteArray("\xff\xfe")}) {
        EXPECT_FALSE(updater::parse_deleted_list(bad, &lines, &error)) << bad.constData();
        EXPECT_FALSE(error.logged.isEmpty());
    }
}

} // namespace
