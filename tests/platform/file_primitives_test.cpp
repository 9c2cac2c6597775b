/*
 * Checks the file helpers against real names in a fresh folder: opening, bounded reading, renaming
 * without replacing, syncing a folder and telling what kind of thing a name is. The fixture makes
 * the folder and holds a descriptor on it, and the tests hand that descriptor to the helpers with
 * names relative to it. Failures that a healthy file system won't give on demand are switched on
 * through the test seams, which keep their setting between calls until they are set back to 0. The
 * last test needs no folder and checks the error text and the descriptor owner alone.
 */
#include "platform/file_primitives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FilePrimitives : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart, and the test name does
        // the same for tests within one process.
        root_ = fs::temp_directory_path() / ("file_primitives_" + std::to_string(::getpid()) + "_"
                                             + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by a run that was killed could carry the
        // same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        dir_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failed assertion in SetUp makes googletest skip the test body, so no test runs with a
        // descriptor of -1.
        ASSERT_GE(dir_, 0);
    }
    void TearDown() override
    {
        // The seams outlive the fixture object. A test that stops early at a failed ASSERT would
        // otherwise pass its simulated error on to the next test in the same process.
        files::test_seam::set_no_replace_error(0);
        files::test_seam::set_unlink_error(0);
        files::test_seam::set_clean_up_error(0);
        ::close(dir_);
        fs::remove_all(root_);
    }
    void write(const std::string& name, const std::string& bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes can be read by the next line of the test. An existing file is truncated first.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name)
    {
        // A missing file also reads as an empty string here, so tests that care whether a name is
        // gone check it with fs::exists as well.
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Binding is what creates the name. It stays in the folder after the descriptor is closed, so
    // the tests get a socket that nothing listens on.
    void make_socket(const std::string& name)
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // An ASSERT in a helper returns from the helper alone; the calling test is marked as
        // failed but runs on.
        ASSERT_GE(s, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string path = (root_ / name).string();
        // Strictly less, so at least one byte of the zeroed sun_path is left after the copy to end
        // the string.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }

    fs::path root_;
    // Opened on root_ itself and not on its path, so it has to be opened again whenever a test
    // removes and remakes the folder.
    int dir_ = -1;
};

// Every kind of thing that can stand where a file is expected: told by its
// kind, nothing opened that could block, never through a link.
TEST_F(FilePrimitives, OnlyARegularFileIsOpenedAndEverythingElseIsToldByItsKind)
{
    write("file", "content");
    // Nobody opens the other end, so a plain blocking open for reading would wait here without
    // end.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    make_socket("socket");
    fs::create_directory(root_ / "folder");
    fs::create_symlink("file", root_ / "link");
    fs::create_symlink("nowhere", root_ / "dangling");
    fs::create_symlink("folder", root_ / "folder link");

    struct Row {
        const char* name;
        files::Links links;
        files::Kind kind;
        const char* said;
    };
    // The three links appear twice: refused, each is told as a link whatever it points to;
    // followed, each is told as its target, and the dangling one as missing. The absolute
    // /dev/null is found without regard to dir_.
    const Row rows[] = {
        {"file", files::Links::Refuse, files::Kind::Regular, "a regular file"},
        {"missing", files::Links::Refuse, files::Kind::Missing, "missing"},
        {"pipe", files::Links::Refuse, files::Kind::Pipe, "a pipe"},
        {"socket", files::Links::Refuse, files::Kind::Socket, "a socket"},
        {"folder", files::Links::Refuse, files::Kind::Folder, "a folder"},
        {"link", files::Links::Refuse, files::Kind::SymbolicLink, "a symbolic link"},
        {"dangling", files::Links::Refuse, files::Kind::SymbolicLink, "a symbolic link"},
        {"folder link", files::Links::Refuse, files::Kind::SymbolicLink, "a symbolic link"},
        {"link", files::Links::Follow, files::Kind::Regular, "a regular file"},
        {"dangling", files::Links::Follow, files::Kind::Missing, "missing"},
        {"folder link", files::Links::Follow, files::Kind::Folder, "a folder"},
        {"/dev/null", files::Links::Follow, files::Kind::CharacterDevice, "a character device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.links == files::Links::Follow ? " (following links)" : ""));
        const auto started = std::chrono::steady_clock::now();
        const files::Read got = files::read_regular(dir_, row.name, 1024, row.links);
        // Guards against a wait of limited length. An open that blocked on the pipe for good would
        // hang the test before it came here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(got.kind, row.kind);
        EXPECT_STREQ(files::kind_name(got.kind), row.said);
        EXPECT_EQ(bool(got), row.kind == files::Kind::Regular);
        // What opens without waiting and is then no file, against what the
        // open itself refuses (a socket, a refused link, nothing there).
        const bool opens = row.kind == files::Kind::Folder || row.kind == files::Kind::Pipe
                        || row.kind == files::Kind::CharacterDevice;
        // This is true only where a descriptor was obtained and then turned out to be no regular
        // file. A name that could not be opened has its kind told too, but answers false.
        EXPECT_EQ(got.of_another_kind(), opens);
        if (row.kind == files::Kind::Folder) {
            EXPECT_EQ(got.error, EISDIR);  // what a read of it says
        }
        EXPECT_EQ(got.bytes, row.kind == files::Kind::Regular ? "content" : "");
        if (row.kind != files::Kind::Regular) {
            EXPECT_NE(got.error, 0);
            // Opened a second time because failure_text is given an Opened here. A missing name
            // gets the system's error text, the rest their kind in words.
            files::Opened failed = files::open_regular(dir_, row.name, O_RDONLY, row.links);
            EXPECT_EQ(files::failure_text(failed),
                      row.kind == files::Kind::Missing ? "No such file or directory" : row.said);
        }
    }
    // A folder is opened as one only where the name is a folder itself.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("folder ") + row.name);
        const files::Opened got = files::open_folder(dir_, row.name, row.links);
        // The same link row changes sides with its mode: "folder link" must open when links are
        // followed, and be told as a symbolic link when they are refused.
        const files::Kind expected = row.kind == files::Kind::Folder ? files::Kind::Folder
                                   : std::string(row.name) == "link" && row.links == files::Links::Follow
                                       ? files::Kind::Regular
                                       : row.kind;
        EXPECT_EQ(got.kind, expected);
        EXPECT_EQ(bool(got), expected == files::Kind::Folder);
    }
    EXPECT_EQ(files::sync_folder(root_.c_str()), 0);
    EXPECT_EQ(files::sync_folder(""), 0);
    // The errno value is returned directly, with 0 for success. A name that exists but is no
    // folder gives ENOTDIR, which keeps it apart from a missing one.
    EXPECT_EQ(files::sync_folder((root_ / "file").c_str()), ENOTDIR);
    EXPECT_EQ(files::sync_folder((root_ / "missing").c_str()), ENOENT);
    // The name's own kind, the link itself.
    EXPECT_EQ(files::kind_at(dir_, "link"), files::Kind::SymbolicLink);
    EXPECT_EQ(files::kind_at(dir_, "pipe"), files::Kind::Pipe);
    EXPECT_EQ(files::kind_at(dir_, "missing"), files::Kind::Missing);
    // A path that runs through a regular file is not the same as a missing name: the kind is
    // Other, and the reason comes back through the optional last argument.
    int err = 0;
    EXPECT_EQ(files::kind_at(dir_, "file/below", &err), files::Kind::Other);
    EXPECT_EQ(err, ENOTDIR);
}

TEST_F(FilePrimitives, AReadStopsAtItsBoundAndSaysThereWasMore)
{
    const std::string big(200000, 'x');
    write("big", big);
    write("exact", std::string(1000, 'y'));
    write("empty", "");
    struct Row {
        const char* name;
        std::size_t bound;
        std::size_t size;
        bool over;
    };
    // A file of exactly the bound is not over it, while one byte more is: 1000 bytes read with
    // bound 1000 give false, with bound 999 they give 999 bytes and true. Bound 0 still has to
    // notice that the file holds something. SIZE_MAX is there because adding one to it would wrap
    // to 0.
    for (const Row& row : {Row{"big", 1000, 1000, true}, Row{"big", 150000, 150000, true},
                           Row{"big", 200000, 200000, false}, Row{"exact", 1000, 1000, false},
                           Row{"exact", 999, 999, true}, Row{"empty", 10, 0, false}, Row{"big", 0, 0, true},
                           Row{"big", SIZE_MAX, 200000, false}}) {
        SCOPED_TRACE(std::string(row.name) + " bound " + std::to_string(row.bound));
        const files::Read got = files::read_regular(dir_, row.name, row.bound);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.bytes.size(), row.size);
        EXPECT_EQ(got.over_bound, row.over);
    }
}

// The check is made on what was opened: a name swapped or cut after the
// open reads the file that was opened, up to where it now ends.
TEST_F(FilePrimitives, AFileSwappedOrCutAfterTheOpenIsTheOneRead)
{
    write("file", "the first content");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    files::Opened opened = files::open_regular(dir_, "file", O_RDONLY);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.kind, files::Kind::Regular);
    // A non-blocking open is a way not to wait on a pipe, but the flag must not stay on the
    // descriptor the caller gets.
    EXPECT_FALSE(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK);
    // The rename puts the pipe where the file was. The old file has no name left and lives on
    // through the open descriptor alone.
    fs::rename(root_ / "pipe", root_ / "file");
    std::string bytes;
    bool over = false;
    int err = 0;
    // The bound of 100 is well above the 17 bytes written, so the whole content has to come back.
    ASSERT_TRUE(files::read_bounded(opened.fd.get(), 100, &bytes, &over, &err));
    EXPECT_EQ(bytes, "the first content");

    write("cut", std::string(5000, 'z'));
    files::Opened cut = files::open_regular(dir_, "cut", O_RDONLY);
    ASSERT_TRUE(cut);
    // The size seen at the open was 5000. The read must end at the 10 bytes that are left, without
    // an error and without claiming that there was more.
    ASSERT_EQ(::truncate((root_ / "cut").c_str(), 10), 0);
    ASSERT_TRUE(files::read_bounded(cut.fd.get(), 100000, &bytes, &over, &err));
    // The string still held 17 bytes from the read above, so a size of 10 also shows that the old
    // content is replaced and not added to.
    EXPECT_EQ(bytes.size(), 10u);
    EXPECT_FALSE(over);
}

TEST_F(FilePrimitives, AnOpenThatCreatesMakesOnlyARegularFile)
{
    files::Opened made = files::open_regular(dir_, "new", O_RDWR | O_CREAT, files::Links::Refuse, 0640);
    ASSERT_TRUE(made);
    // The mode argument passes through the process umask. With the usual 022 nothing is lost, as
    // 0640 has none of those bits.
    EXPECT_EQ(made.st.st_mode & 0777, 0640u);
    fs::create_symlink("elsewhere", root_ / "link");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The link dangles on purpose: an open with O_CREAT that followed it would make "elsewhere",
    // which the next line checks for.
    EXPECT_EQ(files::open_regular(dir_, "link", O_RDWR | O_CREAT).kind, files::Kind::SymbolicLink);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
    EXPECT_EQ(files::open_regular(dir_, "pipe", O_RDWR | O_CREAT).kind, files::Kind::Pipe);
}

// With and without the file system's no-replace rename: a taken name is
// never replaced, and a step that fails is never told as done.
TEST_F(FilePrimitives, ARenameNeverReplacesAndNeverLeavesTwoNamesAsASuccess)
{
    // With 0 the real rename is used; with EINVAL the flag counts as unsupported, and the slower
    // way of linking the new name and then unlinking the old one is taken.
    for (const int no_replace_error : {0, EINVAL}) {
        SCOPED_TRACE(no_replace_error ? "through a hard link" : "no-replace rename");
        files::test_seam::set_no_replace_error(no_replace_error);
        write("a", "A");
        write("b", "B");
        EXPECT_EQ(files::rename_no_replace(dir_, "a", dir_, "b"), EEXIST);
        EXPECT_EQ(read("a"), "A");
        EXPECT_EQ(read("b"), "B");
        // A test for existence that follows links would call this name free. It is taken all the
        // same, and replacing it would lose the link.
        fs::create_symlink("nowhere", root_ / "dangling");
        EXPECT_EQ(files::rename_no_replace(dir_, "a", dir_, "dangling"), EEXIST);
        EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));

        EXPECT_EQ(files::rename_no_replace(dir_, "a", dir_, "c"), 0);
        EXPECT_FALSE(fs::exists(root_ / "a"));
        EXPECT_EQ(read("c"), "A");
        EXPECT_EQ(files::rename_no_replace(dir_, "missing", dir_, "d"), ENOENT);

        // The old name cannot be removed: the new one goes again.
        files::test_seam::set_unlink_error(EPERM);
        // On the hard-link way the file is already linked as "e" when unlinking "c" fails, so "e"
        // has to be taken back. The flagged rename is a single step with no unlink, so the
        // simulated error doesn't touch it and the result is 0.
        const int got = files::rename_no_replace(dir_, "c", dir_, "e");
        files::test_seam::set_unlink_error(0);
        if (no_replace_error) {
            EXPECT_EQ(got, EPERM);
            EXPECT_EQ(read("c"), "A");
            EXPECT_FALSE(fs::exists(root_ / "e"));
        } else {
            EXPECT_EQ(got, 0);
        }
        // Each way starts from an empty folder. The open descriptor still refers to the removed
        // one, where no name can be made any more, hence the close and the new open.
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::close(dir_);
        dir_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Folders, which have no hard links, rename with the flag and without.
    files::test_seam::set_no_replace_error(0);
    fs::create_directory(root_ / "folder");
    EXPECT_EQ(files::rename_no_replace(dir_, "folder", dir_, "moved"), 0);
    files::test_seam::set_no_replace_error(EINVAL);
    // The hard-link way is closed to folders, so this needs a fallback of its own when the flag is
    // refused.
    EXPECT_EQ(files::rename_no_replace(dir_, "moved", dir_, "again"), 0);
    EXPECT_FALSE(fs::exists(root_ / "moved"));
    EXPECT_TRUE(fs::is_directory(root_ / "again"));
}

// A folder renamed with the file system's no-replace rename and without it
// (the flag refused with EINVAL): moved whole, never over what stands at the
// new name, an empty folder included; a rename the kernel refuses for its
// own reason (a folder into a folder of its own) keeps that reason.
TEST_F(FilePrimitives, AFolderRenamesWithoutTheFlagAndARealRefusalKeepsItsReason)
{
    for (const int no_replace_error : {0, EINVAL}) {
        SCOPED_TRACE(no_replace_error ? "without the flag" : "no-replace rename");
        files::test_seam::set_no_replace_error(no_replace_error);
        fs::create_directories(root_ / "folder" / "sub");
        write("folder/inside", "I");
        write("file", "F");
        fs::create_directory(root_ / "empty");
        fs::create_symlink("nowhere", root_ / "dangling");
        struct Row {
            const char* from;
            const char* to;
            int error;
        };
        // The refusals come first, because the last row moves "folder" away. The first row must
        // give EINVAL, the same value that stands for an unsupported flag, so that value alone
        // can't decide which case it is. "empty" is listed because a plain rename of a folder onto
        // an empty folder succeeds and replaces it.
        const Row rows[] = {
            {"folder", "folder/sub/below", EINVAL},
            {"folder", "file", EEXIST},
            {"folder", "empty", EEXIST},
            {"folder", "dangling", EEXIST},
            {"folder", "moved", 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
            EXPECT_EQ(files::rename_no_replace(dir_, row.from, dir_, row.to), row.error);
        }
        EXPECT_FALSE(fs::exists(root_ / "folder"));
        EXPECT_EQ(read("moved/inside"), "I");
        // "folder/sub" is "moved/sub" by now.
        EXPECT_TRUE(fs::is_empty(root_ / "moved" / "sub")) << "nothing left where the refused rename pointed";
        EXPECT_EQ(read("file"), "F");
        EXPECT_TRUE(fs::is_empty(root_ / "empty"));
        EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
        // Counting the entries catches a leftover under a name the test doesn't know of.
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_))
            ++names;
        EXPECT_EQ(names, 4u) << "moved, file, empty, dangling: no probe left behind";
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::close(dir_);
        dir_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

// Without the flag, when the old name cannot be removed and the new one
// cannot be removed again either, the caller is told the file now stands
// under both names.
TEST_F(FilePrimitives, AFileLeftUnderBothNamesIsTold)
{
    files::test_seam::set_no_replace_error(EINVAL);
    files::test_seam::set_unlink_error(EPERM);
    struct Row {
        int clean_up_error;
        bool both;
    };
    // The unlink of the old name fails in both rows. The clean-up error decides whether taking
    // back the new name fails as well.
    for (const Row& row : {Row{0, false}, Row{EIO, true}}) {
        SCOPED_TRACE(row.clean_up_error ? "the new name stays" : "the new name goes again");
        files::test_seam::set_clean_up_error(row.clean_up_error);
        write("old", "O");
        // Started at the wrong value, so a call that never writes the flag fails the check below
        // in both rows.
        bool both = !row.both;
        // EPERM in both rows: the error that stopped the rename is reported, and the EIO of the
        // failed clean-up shows only through the flag.
        EXPECT_EQ(files::rename_no_replace(dir_, "old", dir_, "new", &both), EPERM);
        EXPECT_EQ(both, row.both);
        EXPECT_EQ(read("old"), "O");
        EXPECT_EQ(fs::exists(root_ / "new"), row.both);
        if (row.both) {
            // Equal content would not be enough: both names have to lead to the same file, not to
            // a copy.
            EXPECT_TRUE(fs::equivalent(root_ / "old", root_ / "new"));
        }
        // Frees the name for the next row. Where it is already gone, remove returns false without
        // an error.
        fs::remove(root_ / "new");
    }
}

// Opened for writing, what is no regular file is told by its kind where
// that is why the open failed: a pipe without a reader, a socket, a folder.
TEST_F(FilePrimitives, AnOpenForWritingIsToldByTheKindThatRefusedIt)
{
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    make_socket("socket");
    fs::create_directory(root_ / "folder");
    fs::create_symlink("elsewhere", root_ / "link");
    struct Row {
        const char* name;
        int flags;
        files::Kind kind;
        const char* said;
    };
    // Linux refuses a pipe without a reader and a socket with the same ENXIO, so the error number
    // can't tell the two apart and the kind has to be found another way. In the last row the
    // parent folder is missing, which O_CREAT doesn't make, so the system's text is expected.
    const Row rows[] = {
        {"pipe", O_WRONLY, files::Kind::Pipe, "a pipe"},
        {"pipe", O_WRONLY | O_CREAT | O_TRUNC, files::Kind::Pipe, "a pipe"},
        {"socket", O_WRONLY, files::Kind::Socket, "a socket"},
        {"folder", O_WRONLY, files::Kind::Folder, "a folder"},
        {"folder", O_WRONLY | O_CREAT, files::Kind::Folder, "a folder"},
        {"link", O_WRONLY | O_CREAT, files::Kind::SymbolicLink, "a symbolic link"},
        {"missing/below", O_WRONLY | O_CREAT, files::Kind::Missing, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(row.flags));
        const auto started = std::chrono::steady_clock::now();
        const files::Opened got = files::open_regular(dir_, row.name, row.flags);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_FALSE(got);
        EXPECT_EQ(got.kind, row.kind);
        EXPECT_EQ(files::failure_text(got), row.said);
    }
    EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << "nothing made through the link";
    // A pipe with a reader opens, and is then no file.
    const int reader = ::open((root_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // With this end held open, the write open below can succeed; it then has to be turned down for
    // what it opened and not for an error.
    ASSERT_GE(reader, 0);
    const files::Opened read_end = files::open_regular(dir_, "pipe", O_WRONLY);
    EXPECT_TRUE(read_end.of_another_kind());
    EXPECT_EQ(files::failure_text(read_end), "a pipe");
    ::close(reader);
}

TEST(FilePrimitivesText, ErrnoTextIsTheSystemsAndADescriptorClosesOnce)
{
    EXPECT_EQ(files::errno_text(ENOENT), "No such file or directory");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The inner block ends the owners' lives before the checks below, which look at the bare
        // descriptor number.
        files::UniqueFd a(fds[0]);
        files::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fds[0]);
        files::UniqueFd c;
        // Moving by assignment into an empty owner must hand over the same descriptor and not
        // close it.
        c = std::move(b);
        EXPECT_EQ(c.get(), fds[0]);
    }
    // The number is asked for again right after the block, before anything else can open a file
    // and be given the same one. EBADF shows that it was closed.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fds[1]);
}

} // namespace
