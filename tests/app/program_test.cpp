// The built program started as a real process from an installation folder
// of its own (a hard link of build/bin/Oriventa, so the program folder is
// that folder): it builds and shows its window, a second instance is turned
// away, a close ends every worker process, and failed starts exit with 2.
// Under Xvfb (when installed) it also takes screenshots of the started
// window into the build's test artifacts.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "private_x_server.h"
#include "process_tree.h"
#include "time_scale.h"

#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <elf.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString bin_dir()
{
    return qEnvironmentVariable("ORIVENTA_TEST_BIN_DIR");
}

struct ElfSection {
    QByteArray name;
    bool loaded = false; // part of the running program's memory
    QByteArray bytes;
};

// The sections of an ELF file; empty when it is none.
std::vector<ElfSection> elf_sections(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray file = f.readAll();
    const auto fits = [&](quint64 offset, quint64 size) { return offset <= quint64(file.size()) && size <= quint64(file.size()) - offset; };
    Elf64_Ehdr header;
    if (!fits(0, sizeof header))
        return {};
    std::memcpy(&header, file.constData(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || !fits(header.e_shoff, quint64(header.e_shnum) * sizeof(Elf64_Shdr)) ||
        header.e_shstrndx >= header.e_shnum)
        return {};
    std::vector<Elf64_Shdr> headers(header.e_shnum);
    std::memcpy(headers.data(), file.constData() + header.e_shoff, headers.size() * sizeof(Elf64_Shdr));
    const auto bytes_of = [&](const Elf64_Shdr& h) {
        return h.sh_type == SHT_NOBITS || !fits(h.sh_offset, h.sh_size) ? QByteArray()
                                                                         : file.mid(qsizetype(h.sh_offset), qsizetype(h.sh_size));
    };
    const QByteArray names = bytes_of(headers[header.e_shstrndx]);
    std::vector<ElfSection> sections;
    for (const Elf64_Shdr& h : headers)
        sections.push_back({h.sh_name < quint64(names.size()) ? QByteArray(names.constData() + h.sh_name) : QByteArray(),
                            (h.sh_flags & SHF_ALLOC) != 0, bytes_of(h)});
    return sections;
}

// Checks that none of `programs` (in `folder`) names the build's folder or
// anything in it: a program that looked for files there would load what
// anyone who can write there put in it. Allowed: the debugging information's
// record of the folder the compiler ran in and of the files it read (the
// line tables), which the program never reads.
void expect_no_build_path(const QString& folder, const QStringList& programs)
{
    const QString build = qEnvironmentVariable("ORIVENTA_BINARY_DIR");
    ASSERT_FALSE(build.isEmpty());
    // As 8-bit text and as UTF-16 (Qt's string literals).
    const auto encodings = [](const QString& text) {
        return QList<QByteArray>{QFile::encodeName(text),
                                 QByteArray(reinterpret_cast<const char*>(text.utf16()),
                                            text.size() * qsizetype(sizeof(char16_t)))};
    };
    QList<QByteArray> folders, inside;
    for (const QString& path : {build, QDir(build).canonicalPath()}) {
        folders << encodings(path);
        inside << encodings(path + QLatin1Char('/'));
    }
    for (const QString& name : programs) {
        const std::vector<ElfSection> sections = elf_sections(folder + QLatin1Char('/') + name);
        ASSERT_FALSE(sections.empty()) << (folder + QLatin1Char('/') + name).toStdString();
        for (const ElfSection& section : sections) {
            if (section.name == ".debug_line" || section.name == ".debug_line_str")
                continue;
            for (const QByteArray& path : section.loaded ? folders : inside)
                EXPECT_FALSE(section.bytes.contains(path))
                    << name.toStdString() << " names the build folder in " << section.name.toStdString() << ": "
                    << QString::fromUtf8(path).remove(QChar(0)).toStdString();
        }
    }
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        root = QDir(tmp.path()).canonicalPath();
        install = root + QStringLiteral("/install");
        elsewhere = root + QStringLiteral("/elsewhere");
        for (const QString& d : {install, elsewhere, root + QStringLiteral("/home"), root + QStringLiteral("/run")})
            QDir().mkpath(d);
        QFile::setPermissions(root + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ExeOwner);
        const QString program = bin_dir() + QStringLiteral("/Oriventa");
        // A hard link keeps the program's own folder; a copy where links fail.
        if (::link(QFile::encodeName(program).constData(), QFile::encodeName(install + QStringLiteral("/Oriventa")).constData()) != 0) {
            ASSERT_TRUE(QFile::copy(program, install + QStringLiteral("/Oriventa")));
        }
        for (const char* name : {"img2_model.onnx", "img_model.onnx", "txt_model.onnx"}) {
            QDir().mkpath(install + QStringLiteral("/model"));
            QFile f(install + QStringLiteral("/model/") + QString::fromUtf8(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("stand-in model");
        }
    }

    void TearDown() override
    {
        for (QProcess* p : std::as_const(processes)) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }

    QProcessEnvironment environment(const QString& display = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("ORIVENTA_BOX_TIMEOUT_MS"), QStringLiteral("300"));
        env.insert(QStringLiteral("ORIVENTA_MODEL_HOST"), QString());
        if (display.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            env.remove(QStringLiteral("DISPLAY"));
        } else {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.insert(QStringLiteral("DISPLAY"), display);
        }
        return env;
    }

    QProcess* start(const QString& display = {}, const QString& working = {})
    {
        auto* p = new QProcess;
        processes.append(p);
        p->setProcessEnvironment(environment(display));
        p->setWorkingDirectory(working.isEmpty() ? elsewhere : working);
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start(install + QStringLiteral("/Oriventa"), {});
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // Reads the standard output until `text` shows (or the process ends).
    static bool wait_for_output(QProcess* p, QByteArray* seen, const QByteArray& text, int ms = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!seen->contains(text) && clock.elapsed() < ms) {
            if (p->state() == QProcess::NotRunning) {
                *seen += p->readAllStandardOutput();
                return seen->contains(text);
            }
            p->waitForReadyRead(200);
            *seen += p->readAllStandardOutput();
        }
        return seen->contains(text);
    }

    QTemporaryDir tmp;
    QString root, install, elsewhere;
    QList<QProcess*> processes;
};

TEST_F(Program, StartsFromAnyFolderTurnsAwayASecondAndClosesWithItsWorkers)
{
    QProcess* first = start();
    QByteArray out;
    ASSERT_TRUE(wait_for_output(first, &out, "main window ready")) << out.toStdString()
                                                                << first->readAllStandardError().toStdString();
    EXPECT_TRUE(out.startsWith("0\n") || out.contains("\n0\n")) << "the first instance holds the lock";
    EXPECT_TRUE(out.contains("导入 modules.settings 所需的时间: ")) << out.toStdString();
    EXPECT_FALSE(out.contains("错误")) << "a first start on a fresh machine reports no error: " << out.toStdString();
    // The program folder, not the start folder, holds its files.
    EXPECT_TRUE(QFile::exists(install + QStringLiteral("/settings.json")));
    EXPECT_TRUE(QFile::exists(install + QStringLiteral("/logs/mylog.log")));
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/settings.json")));

    QProcess* second = start();
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(second->readAllStandardOutput().split('\n').contains("183"));
    EXPECT_EQ(first->state(), QProcess::Running) << "the first instance is not disturbed";

    // SIGTERM closes the window the way the close button does.
    const std::set<qint64> workers = descendants(first->processId());
    ::kill(pid_t(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(60000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    for (const qint64 pid : workers)
        EXPECT_FALSE(process_alive(pid)) << "worker " << pid << " outlived the program";

    // The lock went with it: the next start is a first instance again.
    QProcess* again = start();
    QByteArray again_out;
    ASSERT_TRUE(wait_for_output(again, &again_out, "main window ready"));
    ::kill(pid_t(again->processId()), SIGTERM);
    ASSERT_TRUE(again->waitForFinished(60000));
    EXPECT_EQ(again->exitCode(), 0);
}

TEST_F(Program, FailedStartsExitWithTwo)
{
    // settings.json that cannot be read (a folder of that name).
    QDir().mkpath(install + QStringLiteral("/settings.json"));
    QProcess* p = start();
    ASSERT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 2);
    const QByteArray err = p->readAllStandardError();
    EXPECT_TRUE(err.contains("Oriventa could not start")) << err.toStdString();
    EXPECT_TRUE(QFileInfo(install + QStringLiteral("/settings.json")).isDir()) << "the file is left as it is";
}

// Started by a launcher that never reads its output (a pipe already full):
// the window still stands and a close still ends the program; what could not
// be passed on is counted in the log; descriptor 1 stays the launcher's.
TEST_F(Program, AnOutputNobodyReadsDoesNotHoldTheProgram)
{
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const QByteArray filler(4096, 'x');
    while (::write(out[1], filler.constData(), size_t(filler.size())) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0); // the program meets a blocking pipe

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(elsewhere).constData());
    const QByteArray program = QFile::encodeName(install + QStringLiteral("/Oriventa"));
    std::vector<QByteArray> env_bytes;
    for (const QString& kv : environment().toStringList())
        env_bytes.push_back(kv.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& kv : env_bytes)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.constData()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);

    const auto log_text = [&] {
        QFile log(install + QStringLiteral("/logs/mylog.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    };
    const auto ended = [&](int ms, int* status) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (::waitpid(pid, status, WNOHANG) == pid)
                return true;
            QThread::msleep(100);
        }
        return false;
    };
    QElapsedTimer clock;
    clock.start();
    while (!log_text().contains("init_search_setting") && clock.elapsed() < 60000)
        QThread::msleep(200);
    const bool window_built = log_text().contains("init_search_setting");
    // Its descriptor 1 is still the launcher's pipe: what it starts
    // inherits the real output, not a pipe that ends with the program.
    const auto link = [](const std::string& path) {
        char target[256] = {};
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, size_t(n)) : std::string();
    };
    const std::string pipe = link("/proc/self/fd/" + std::to_string(out[0]));
    EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/fd/1"), pipe);
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool closed = ended(60000, &status);
    if (!closed) {
        ::kill(pid, SIGKILL);
        ended(10000, &status);
    }
    ::close(out[0]);
    EXPECT_TRUE(window_built) << "the program never built its window: " << log_text().toStdString();
    ASSERT_TRUE(closed) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(log_text().contains("bytes of console output dropped: the program's output was not read"))
        << log_text().toStdString();
}

// A move of the data folders that was cut short is settled by the next start
// before the library is opened: "moving" goes back to the old folder,
// "moved" goes on to the new one. A journal the start cannot act on (an
// unknown state, a journal cut short, a new folder the move did not mark, a
// journal of an earlier version, which marked no folder) never stops the
// start: the journal is left for the user and nothing is touched; the user
// is told once, in Chinese, with both folders named, and the program opens
// its window; the next start tells nothing and opens it again.
TEST_F(Program, InterruptedDataRelocationIsSettledAtTheNextStart)
{
    enum class NewRoot {
        Moves,
        Strangers,
        Alias,  // the old root under a second name, through a link in a parent
    };
    struct Row {
        const char* state;
        bool ends_at_new;
        int exit_code;
        bool listed = true;  // the journal lists the move's files
        NewRoot new_root = NewRoot::Moves;
        // The journal names the mark the move left in the new folder, and
        // lists each file's inode and time; else as the previous version
        // wrote it: no mark, inodes only.
        bool marked = true;
    } rows[] = {{"moving", false, 0},
                {"moved", true, 0},
                {"half-written", false, 2},
                {"cut", false, 2},
                {"moving", false, 2, true, NewRoot::Strangers},
                {"moved", false, 2, false},
                {"moved", false, 2, true, NewRoot::Alias},
                {"moving", false, 2, true, NewRoot::Moves, false}};
    int n = 0;
    for (const Row& row : rows) {
        const QString name = QStringLiteral("%1-%2").arg(QString::fromUtf8(row.state)).arg(n++);
        SCOPED_TRACE(name.toStdString());
        const QString old_root = root + QStringLiteral("/data-old-") + name;
        QString new_root = root + QStringLiteral("/data-new-") + name;
        if (row.new_root == NewRoot::Alias) {
            const QString alias = root + QStringLiteral("/alias-") + name;
            ASSERT_TRUE(QFile::link(root, alias));
            new_root = alias + QStringLiteral("/data-old-") + name;
        }
        const QString strangers = root + QStringLiteral("/letters-") + name;
        const QString named_new_root = row.new_root == NewRoot::Strangers ? strangers : new_root;
        const auto folders = [](const QString& r) {
            return QJsonObject{{QStringLiteral("all_data_folder"), r},
                               {QStringLiteral("thumbnail_folder"), r + QStringLiteral("/thumbnail")},
                               {QStringLiteral("data_index_folder"), r + QStringLiteral("/index")},
                               {QStringLiteral("temp_folder"), r + QStringLiteral("/temp")}};
        };
        const auto put = [](const QString& path, const QByteArray& bytes) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        // Half of the thumbnails had reached the new folder when it stopped.
        put(old_root + QStringLiteral("/thumbnail/1/a.jpg.jpg"), "first");
        put((row.ends_at_new ? new_root : old_root) + QStringLiteral("/thumbnail/1/b.jpg.jpg"), "second");
        put(new_root + QStringLiteral("/thumbnail/1/c.jpg.jpg"), "third");
        if (row.ends_at_new)
            put(new_root + QStringLiteral("/thumbnail/1/a.jpg.jpg"), "first");  // a verified copy
        // Every folder of the old root has its twin in the new one before a
        // file moves (the start makes the old root's data folders).
        for (const char* folder : {"/index", "/temp"})
            QDir().mkpath(new_root + QString::fromUtf8(folder));
        put(strangers + QStringLiteral("/photo.jpg"), QByteArray(3000, 'p'));
        put(strangers + QStringLiteral("/letter.txt"), "Dear ...");
        put(install + QStringLiteral("/settings.json"), QJsonDocument(folders(old_root)).toJson());
        const QString journal = install + QStringLiteral("/relocation_journal.json");
        QJsonObject journal_object{{QStringLiteral("state"), QString::fromUtf8(row.state)},
                                   {QStringLiteral("old_root"), old_root},
                                   {QStringLiteral("new_root"), named_new_root},
                                   {QStringLiteral("from"), folders(old_root)},
                                   {QStringLiteral("to"), folders(named_new_root)}};
        const QByteArray token = "0123456789abcdef0123456789abcdef";
        if (row.marked) {
            journal_object.insert(QStringLiteral("token"), QString::fromLatin1(token));
            put(new_root + QStringLiteral("/.oriventa-move-") + QString::fromLatin1(token), token + "\n");
        }
        if (row.listed)
            journal_object.insert(QStringLiteral("entries"), QStringLiteral("ENTRIES"));
        QByteArray journal_text = QJsonDocument(journal_object).toJson();
        if (row.listed) {
            // What the data folder held before the move's first step, each
            // file with the inode and time it has where it lies now (inode
            // numbers and times in nanoseconds do not fit a double).
            QByteArray entries = "[";
            for (const char* folder : {"index", "temp", "thumbnail", "thumbnail/1"})
                entries += "[\"d\", \"" + QByteArray(folder) + "\"], ";
            const std::pair<const char*, int> files[] = {{"a.jpg.jpg", 5}, {"b.jpg.jpg", 6}, {"c.jpg.jpg", 5}};
            for (const auto& [file, bytes] : files) {
                const QString rel = QStringLiteral("/thumbnail/1/") + QString::fromUtf8(file);
                const QString at = QFile::exists(old_root + rel) ? old_root + rel : new_root + rel;
                struct stat st {};
                ASSERT_EQ(::lstat(QFile::encodeName(at).constData(), &st), 0) << at.toStdString();
                QByteArray identity = "{\"ino\": " + QByteArray::number(qulonglong(st.st_ino));
                if (row.marked)
                    identity += ", \"mtime\": " +
                                QByteArray::number(qlonglong(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
                entries += "[\"f\", \"thumbnail/1/" + QByteArray(file) + "\", " + QByteArray::number(bytes) + ", " +
                           identity + "}], ";
            }
            entries.chop(2);
            entries += "]";
            journal_text.replace("\"ENTRIES\"", entries);
        }
        if (QByteArray(row.state) == "cut")  // a journal that does not parse
            journal_text.truncate(journal_text.indexOf("\"state\"") + 12);
        put(journal, journal_text);

        // Told once: the start after it opens the window without a word.
        const auto told_lines = [this] {
            QFile log(install + QStringLiteral("/logs/mylog.log"));
            return log.open(QIODevice::ReadOnly) ? int(log.readAll().count("data relocation: told: ")) : 0;
        };
        const int told_before = told_lines();
        const bool refused = row.exit_code != 0;
        QByteArray err;
        for (int round = 0; round < (refused ? 2 : 1); ++round) {
            QProcess* p = start();
            QByteArray out;
            ASSERT_TRUE(wait_for_output(p, &out, "main window ready")) << out.toStdString()
                                                                    << p->readAllStandardError().toStdString();
            ::kill(pid_t(p->processId()), SIGTERM);
            ASSERT_TRUE(p->waitForFinished(60000));
            err = p->readAllStandardError();
            EXPECT_EQ(p->exitCode(), 0) << err.toStdString();
            EXPECT_EQ(told_lines(), told_before + 1) << "round " << round;
        }

        QFile settings_file(install + QStringLiteral("/settings.json"));
        ASSERT_TRUE(settings_file.open(QIODevice::ReadOnly));
        const QJsonObject settings = QJsonDocument::fromJson(settings_file.readAll()).object();
        const QString at = row.ends_at_new ? new_root : old_root;
        EXPECT_EQ(settings.value(QStringLiteral("all_data_folder")).toString(), at);
        EXPECT_EQ(settings.value(QStringLiteral("thumbnail_folder")).toString(), at + QStringLiteral("/thumbnail"));
        EXPECT_TRUE(QFile::exists(strangers + QStringLiteral("/photo.jpg")));
        EXPECT_TRUE(QFile::exists(strangers + QStringLiteral("/letter.txt")));
        if (refused) {
            EXPECT_TRUE(QFile::exists(journal)) << "left for the user to look at";
            QFile log_file(install + QStringLiteral("/logs/mylog.log"));
            ASSERT_TRUE(log_file.open(QIODevice::ReadOnly));
            const QString log = QString::fromUtf8(log_file.readAll());
            const qsizetype at = log.lastIndexOf(QStringLiteral("data relocation: told: "));
            ASSERT_GE(at, 0) << log.toStdString();
            const QString told = log.mid(at);
            EXPECT_TRUE(told.contains(QStringLiteral("上次的数据文件夹迁移没有完成"))) << told.toStdString();
            EXPECT_TRUE(told.contains(QStringLiteral("迁移记录：") + journal)) << told.toStdString();
            EXPECT_TRUE(told.contains(old_root) && told.contains(named_new_root)) << told.toStdString();
            // In the user's words: no English but the paths.
            QString words = told.left(told.indexOf(QStringLiteral("此提示只显示这一次")));
            for (const QString& path : {journal, old_root, named_new_root, new_root})
                words.remove(path);
            words.remove(QRegularExpression(QStringLiteral("/[^\\s（）：，；。]+")));
            words.remove(QStringLiteral("data relocation: told: "));
            EXPECT_FALSE(words.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}")))) << words.toStdString();
            EXPECT_TRUE(QFile::exists(new_root + QStringLiteral("/thumbnail/1/c.jpg.jpg"))) << "nothing was moved";
            for (const char* file : {"a", "b"})
                EXPECT_TRUE(QFile::exists(old_root + QStringLiteral("/thumbnail/1/%1.jpg.jpg").arg(QString::fromUtf8(file))))
                    << file << " was deleted";
            EXPECT_FALSE(QFile::exists(old_root + QStringLiteral("/photo.jpg"))) << "a stranger's file was moved";
            QFile::remove(journal);
            continue;
        }
        EXPECT_FALSE(QFile::exists(journal));
        EXPECT_FALSE(QFile::exists(new_root + QStringLiteral("/.oriventa-move-") + QString::fromLatin1(token)))
            << "the move's mark is left";
        for (const char* name : {"a", "b", "c"})
            EXPECT_TRUE(QFile::exists(at + QStringLiteral("/thumbnail/1/%1.jpg.jpg").arg(QString::fromUtf8(name))))
                << name;
        const QString other = row.ends_at_new ? old_root : new_root;
        EXPECT_FALSE(QFile::exists(other + QStringLiteral("/thumbnail/1/a.jpg.jpg")));
        EXPECT_FALSE(QFile::exists(other + QStringLiteral("/thumbnail/1/c.jpg.jpg")));
        QFile log(install + QStringLiteral("/logs/mylog.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray logged = log.readAll();
        EXPECT_TRUE(logged.contains("data relocation: an interrupted relocation"));
        // While it was settled, the start's note said so.
        EXPECT_TRUE(logged.contains("start-up: settling a move of the data folders that was cut short"));
    }
}

// An update cut short whose updater cannot finish its repair: the one that
// answers --version and then hangs in --recover, and one that hangs already
// when asked for its version with no updater in the backup. The first start
// waits for it up to the bound (120 s, 10 s: the program's own), stops it,
// tells the user once and opens its window on the installation as it is;
// the starts after it find the same installation and wait on nothing. The
// updater's journal, backup and lock are left as they are. An updater put in
// place afterwards is asked again, and its repair ends the matter.
TEST_F(Program, AnUpdateRecoveryThatCannotFinishIsWaitedOnOnlyOnce)
{
    struct Row {
        const char* name;
        const char* hangs_in;  // the argument the installed updater hangs on
        int bound_s;           // how long the first start waits for it
        const char* told;      // what the user reads of the reason
        bool takes_lock;       // it takes its lock before it hangs (else a killed one left it)
    };
    const Row rows[] = {
        {"hangs in --recover", "--recover", 120, "更新程序在 120 秒内没有完成修复", true},
        {"hangs in --version, the backup holds no updater", "--version", 10, "更新程序在 10 秒内没有回应", false},
    };
    const QString journal = install + QStringLiteral("/update_journal.json");
    const QString pids = elsewhere + QStringLiteral("/pids");
    const auto put = [](const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        f.write(bytes);
    };
    const auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    const auto lines = [&](const QString& path) {
        return QString::fromUtf8(read(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const auto log = [&] { return QString::fromUtf8(read(install + QStringLiteral("/logs/mylog.log"))); };
    const auto make_updater = [&](const QByteArray& script) {
        put(install + QStringLiteral("/updater"), script);
        ASSERT_TRUE(QFile::setPermissions(install + QStringLiteral("/updater"),
                                          QFile::permissions(install + QStringLiteral("/Oriventa"))));
    };
    // One start to its window and its close; how long it took to stand.
    const auto run = [&](qint64* took_ms) {
        QElapsedTimer clock;
        clock.start();
        QProcess* p = start();
        QByteArray out;
        ASSERT_TRUE(wait_for_output(p, &out, "main window ready", 240000)) << out.toStdString();
        *took_ms = clock.elapsed();
        ::kill(pid_t(p->processId()), SIGTERM);
        ASSERT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const QString& gone : {journal, journal + QStringLiteral(".told"), journal + QStringLiteral(".unfinished"), pids,
                                    install + QStringLiteral("/logs/mylog.log"), install + QStringLiteral("/updater.lock")})
            QFile::remove(gone);
        QDir(install + QStringLiteral("/backup_")).removeRecursively();
        make_updater("#!/bin/sh\nif [ \"$1\" != " + QByteArray(row.hangs_in) + " ]; then echo 'updater 3.0.0'; exit 0; fi\n"
                     "echo $$ >> \"" + QFile::encodeName(pids) + "\"\n" + (row.takes_lock ? ": > updater.lock\n" : "")
                     + "exec sleep 600\n");
        put(journal, R"({"phase": "apply", "data_paths": [], "data_saved": [], "data_folders": []})");
        put(install + QStringLiteral("/backup_/a.txt"), "old a");
        if (!row.takes_lock)
            put(install + QStringLiteral("/updater.lock"), "");
        const QByteArray journal_before = read(journal);

        qint64 took = 0;
        run(&took);
        EXPECT_GE(took, row.bound_s * 1000 - 1000) << "the first start did not wait for the updater";
        ASSERT_EQ(lines(pids).size(), 1) << "the updater was not asked";
        EXPECT_FALSE(process_alive(lines(pids).first().toLongLong())) << "the hung updater outlived its wait";
        EXPECT_TRUE(log().contains(QStringLiteral("start-up: waiting for the updater"))) << log().toStdString();
        EXPECT_EQ(log().count(QStringLiteral("update recovery: the user is told: ")), 1) << log().toStdString();
        EXPECT_TRUE(log().contains(QString::fromUtf8(row.told))) << log().toStdString();

        // The next starts: no updater asked, no wait, nothing told again.
        for (int again = 0; again < 2; ++again) {
            run(&took);
            EXPECT_LT(took, scaled_ms(30000)) << "start " << again + 2 << " waited again";
            EXPECT_EQ(lines(pids).size(), 1) << "start " << again + 2 << " asked the updater again";
        }
        EXPECT_EQ(log().count(QStringLiteral("update recovery: the user is told: ")), 1) << log().toStdString();
        EXPECT_EQ(log().count(QStringLiteral("an earlier start waited for the updater in vain")), 2) << log().toStdString();
        // What the updater left is its own: all of it stays.
        EXPECT_EQ(read(journal), journal_before);
        EXPECT_EQ(read(install + QStringLiteral("/backup_/a.txt")), "old a");
        EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/updater.lock")));

        // Another updater in its place is asked again; its repair settles it.
        make_updater("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'updater 3.0.1'; exit 0; fi\n"
                     "echo $$ >> \"" + QFile::encodeName(pids) + "\"\nrm -rf update_journal.json backup_ updater.lock\n");
        run(&took);
        EXPECT_EQ(lines(pids).size(), 2) << "the new updater was not asked";
        EXPECT_FALSE(QFileInfo::exists(journal));
        EXPECT_FALSE(QFileInfo::exists(journal + QStringLiteral(".unfinished"))) << "the note of the wait in vain stays";
    }
}

// A picture pasted from another program is the query picture of a search
// when the program dies (killed, as by a crash): the next start removes it,
// and only it. The user's own files in the temporary folder stay, a picture
// named like a pasted one (by its MD5) among them.
TEST_F(Program, AQueryPicturePastedBeforeACrashGoesAtTheNextStart)
{
    for (const char* tool : {"Xvfb", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString data = root + QStringLiteral("/data");
    const QString temp = data + QStringLiteral("/temp");
    QDir().mkpath(temp);
    {
        QFile settings(install + QStringLiteral("/settings.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("all_data_folder"), data},
                                                 {QStringLiteral("thumbnail_folder"), data + QStringLiteral("/thumbnail")},
                                                 {QStringLiteral("data_index_folder"), data + QStringLiteral("/index")},
                                                 {QStringLiteral("temp_folder"), temp}})
                           .toJson());
    }
    QImage users(24, 24, QImage::Format_RGB32);
    users.fill(Qt::yellow);
    const QStringList others = {temp + QStringLiteral("/9e107d9d372bb6826bd81d3542a419d6.png"),
                                temp + QStringLiteral("/notes.txt")};
    ASSERT_TRUE(users.save(others[0], "PNG"));
    ASSERT_TRUE(users.save(others[1], "PNG"));
    QImage copied(64, 48, QImage::Format_RGB32);
    copied.fill(Qt::blue);
    const QString copied_file = root + QStringLiteral("/copied.png");
    ASSERT_TRUE(copied.save(copied_file, "PNG"));
    const auto pasted_now = [&] {
        QStringList found;
        for (const QFileInfo& f : QDir(temp).entryInfoList({QStringLiteral("*.png")}, QDir::Files))
            if (!others.contains(f.absoluteFilePath()) && QImage(f.absoluteFilePath()).size() == QSize(64, 48))
                found << f.absoluteFilePath();
        return found;
    };

    const PrivateXServer x;
    ASSERT_FALSE(x.display().isEmpty()) << x.error().toStdString();
    // Another program owns the clipboard with a picture.
    QProcess peer;
    QProcessEnvironment peer_env = QProcessEnvironment::systemEnvironment();
    peer_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    peer_env.insert(QStringLiteral("DISPLAY"), x.display());
    peer.setProcessEnvironment(peer_env);
    peer.start(QStringLiteral(ORIVENTA_ACCEPTANCE_PEER), {QStringLiteral("copy"), copied_file});
    QByteArray peer_out;
    ASSERT_TRUE(wait_for_output(&peer, &peer_out, "ready", 30000)) << peer_out.toStdString();

    QProcess* p = start(x.display());
    QByteArray out;
    ASSERT_TRUE(wait_for_output(p, &out, "main window ready")) << out.toStdString();
    QStringList pasted;
    QElapsedTimer clock;
    clock.start();
    while (pasted.isEmpty() && clock.elapsed() < 60000) {
        // Ctrl+V on the window (focused for it: no window manager runs).
        QProcess key;
        QProcessEnvironment key_env = QProcessEnvironment::systemEnvironment();
        key_env.insert(QStringLiteral("DISPLAY"), x.display());
        key.setProcessEnvironment(key_env);
        key.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                              QStringLiteral("--name"), QStringLiteral("^Oriventa$"),
                                              QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                              QStringLiteral("key"), QStringLiteral("ctrl+v")});
        key.waitForFinished(20000);
        QElapsedTimer wait;
        wait.start();
        while ((pasted = pasted_now()).isEmpty() && wait.elapsed() < 5000)
            p->waitForReadyRead(100);
    }
    ASSERT_EQ(pasted.size(), 1) << "the paste wrote no picture into " << temp.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/[0-9a-f]{32}\\.png$")).match(pasted.first()).hasMatch());

    ::kill(pid_t(p->processId()), SIGKILL);
    ASSERT_TRUE(p->waitForFinished(30000));
    ASSERT_TRUE(QFileInfo::exists(pasted.first())) << "the killed program removed nothing";

    QProcess* again = start();
    QByteArray again_out;
    ASSERT_TRUE(wait_for_output(again, &again_out, "main window ready")) << again_out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(pasted.first())) << "the query picture of the crashed run stays";
    for (const QString& path : others)
        EXPECT_TRUE(QFileInfo::exists(path)) << "a file of the user's went: " << path.toStdString();
    ::kill(pid_t(again->processId()), SIGTERM);
    ASSERT_TRUE(again->waitForFinished(60000));
    EXPECT_EQ(again->exitCode(), 0);
    peer.terminate();
    peer.waitForFinished(5000);
}

// Under a real X server: the program shows its window as a user sees it.
TEST_F(Program, ScreenshotUnderXvfb)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
    const QString artifacts = qEnvironmentVariable("ORIVENTA_BINARY_DIR") + QStringLiteral("/test_artifacts");
    QDir().mkpath(artifacts);
    const PrivateXServer x;
    const QString display = x.display();
    ASSERT_FALSE(display.isEmpty()) << x.error().toStdString();

    QProcess* p = start(display);
    QByteArray out;
    ASSERT_TRUE(wait_for_output(p, &out, "main window ready")) << out.toStdString();
    EXPECT_TRUE(out.startsWith("Actual Screen resolution: 1600x1000\nSet QT_FONT_DPI to 96\n")) << out.toStdString();
    QThread::msleep(2500);  // the side boxes' and the tip's animations
    const QString shot = artifacts + QStringLiteral("/program_started_xvfb.png");
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-display"), display, QStringLiteral("-window"),
                                            QStringLiteral("root"), shot});
    ASSERT_TRUE(import.waitForFinished(20000));
    EXPECT_EQ(import.exitCode(), 0);
    EXPECT_GT(QFileInfo(shot).size(), 10000) << shot.toStdString();
    ::kill(pid_t(p->processId()), SIGTERM);
    EXPECT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitCode(), 0);
}

// The built programs (the program, its picture loader, the updater and the
// video module) name no folder of the build: run from the build they find
// what they need beside themselves, as installed ones do.
TEST_F(Program, TheBuiltProgramsNameNoFolderOfTheBuild)
{
    expect_no_build_path(bin_dir(), {QStringLiteral("Oriventa"), QStringLiteral("oriventa_picture_loader"),
                                     QStringLiteral("updater"), QStringLiteral("liboriventa_video_reader.so")});
}

// `cmake --install` into a prefix gives a program that starts from its link
// in bin/, with its desktop entry and icon.
TEST_F(Program, InstallsAWorkingProgramWithItsDesktopEntry)
{
    const QString prefix = root + QStringLiteral("/prefix");
    QProcess install_run;
    install_run.setProcessChannelMode(QProcess::MergedChannels);
    install_run.start(QStringLiteral(ORIVENTA_CMAKE),
                      {QStringLiteral("--install"), qEnvironmentVariable("ORIVENTA_BINARY_DIR"), QStringLiteral("--prefix"),
                       prefix});
    ASSERT_TRUE(install_run.waitForFinished(120000));
    ASSERT_EQ(install_run.exitCode(), 0) << install_run.readAll().toStdString();

    const QString folder = prefix + QStringLiteral("/lib/oriventa");
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/updater")).isExecutable());
    // The video module beside the program, the only place it looks.
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/liboriventa_video_reader.so")).isFile());
    expect_no_build_path(folder, {QStringLiteral("Oriventa"), QStringLiteral("oriventa_picture_loader"),
                                  QStringLiteral("updater"), QStringLiteral("liboriventa_video_reader.so")});
    // The text model's vocabulary stands where the program reads it, in its
    // folder, as the build laid it beside the built program.
    {
        QFile installed(folder + QStringLiteral("/myvocab.txt"));
        QFile built(qEnvironmentVariable("ORIVENTA_BINARY_DIR") + QStringLiteral("/bin/myvocab.txt"));
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly)) << "no myvocab.txt in the program folder";
        ASSERT_TRUE(built.open(QIODevice::ReadOnly)) << "the build put no myvocab.txt beside the program";
        const QByteArray vocab = installed.readAll();
        EXPECT_EQ(vocab, built.readAll());
        EXPECT_TRUE(vocab.contains("[CLS]\n") && vocab.contains("[SEP]\n") && vocab.contains("[UNK]\n"));
    }
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/share/icons/hicolor/256x256/apps/oriventa.png")).isFile());
    EXPECT_EQ(QImage(prefix + QStringLiteral("/share/icons/hicolor/128x128/apps/oriventa.png")).size(), QSize(128, 128));
    QFile entry(prefix + QStringLiteral("/share/applications/oriventa.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray desktop = entry.readAll();
    EXPECT_TRUE(desktop.contains("Exec=\"" + QFile::encodeName(folder) + "/Oriventa\"\n")) << desktop.toStdString();
    EXPECT_TRUE(desktop.contains("Icon=oriventa\n"));

    for (const char* name : {"img2_model.onnx", "img_model.onnx", "txt_model.onnx"}) {
        QFile f(folder + QStringLiteral("/model/") + QString::fromUtf8(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stand-in model");
    }
    auto* p = new QProcess;
    processes.append(p);
    p->setProcessEnvironment(environment());
    p->setWorkingDirectory(elsewhere);
    p->start(prefix + QStringLiteral("/bin/oriventa"), {});
    ASSERT_TRUE(p->waitForStarted(10000));
    QByteArray out;
    ASSERT_TRUE(wait_for_output(p, &out, "main window ready")) << out.toStdString() << p->readAllStandardError().toStdString();
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/settings.json"))) << "the program folder, not the link's";
    ::kill(pid_t(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitCode(), 0);
}

// What every thread of a process has spent so far, as /proc shows it.
struct ThreadUse {
    int threads = 0;
    double cpu_s = 0;        // all threads, the ended ones included
    double others_cpu_s = 0; // all but the main thread, the ended ones included
};

// utime + stime of a /proc stat file (fields 14 and 15, the 12th and 13th
// after the name), in seconds; -1 when it cannot be read.
double cpu_of_stat(const QString& path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

ThreadUse thread_use(qint64 pid)
{
    ThreadUse use;
    for (const QString& tid : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (cpu_of_stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid)) >= 0)
            ++use.threads;
    // A pool that a library ends (OpenBLAS's, at a fork) leaves its CPU time
    // in the process's.
    use.cpu_s = cpu_of_stat(QStringLiteral("/proc/%1/stat").arg(pid));
    use.others_cpu_s = use.cpu_s - cpu_of_stat(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    return use;
}

QByteArrayList environment_of(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\0') : QByteArrayList();
}

// The CPUs each thread of a process may run on ("0-14"), by thread.
std::map<QString, QByteArray> thread_cpus(qint64 pid)
{
    std::map<QString, QByteArray> cpus;
    for (const QString& tid : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(tid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Cpus_allowed_list:"))
                cpus[tid] = line.mid(18).trimmed();
    }
    return cpus;
}

// OpenBLAS comes into every process with OpenCV and Faiss, and unless told
// otherwise it starts a thread per CPU as it is loaded, each spinning for
// about a tenth of a second: more than a core-second at every start, and none
// of the program's processes multiplies matrices through it. Started without
// a setting, as a person or a launcher starts it, neither the program, nor a
// worker-mode process of it with its output to a pipe (as a worker's is),
// nor the picture loader's program has such a pool, and every thread of it
// runs on every CPU it was given; the one-thread start given explicitly is
// the reference. A person's own setting
// stands, in the program and in its workers, and shows as the pool it asks
// for (so this measure does see a pool).
TEST_F(Program, StartsWithoutASpinningPoolOfBlasThreads)
{
    struct Row {
        const char* name;
        // The program; a worker-mode start of it, or of the picture loader's
        // program, whose role waits for its parent.
        enum Kind { Window, Worker, Loader } kind;
        QString setting; // NAME=value given to the start; empty: none
        int pool;        // BLAS threads expected besides the caller's
    } rows[] = {
        // Each kind's first row is the reference the others are counted against.
        {"worker mode, one thread given", Row::Worker, QStringLiteral("OPENBLAS_NUM_THREADS=1"), 0},
        {"worker mode, no setting", Row::Worker, {}, 0},
        {"worker mode, four threads given", Row::Worker, QStringLiteral("OPENBLAS_NUM_THREADS=4"), 3},
        {"worker mode, the older name", Row::Worker, QStringLiteral("GOTO_NUM_THREADS=3"), 2},
        {"the picture loader, one thread given", Row::Loader, QStringLiteral("OPENBLAS_NUM_THREADS=1"), 0},
        {"the picture loader, no setting", Row::Loader, {}, 0},
        {"the program, one thread given", Row::Window, QStringLiteral("OPENBLAS_NUM_THREADS=1"), 0},
        {"the program, no setting", Row::Window, {}, 0},
        {"the program, four threads given", Row::Window, QStringLiteral("OPENBLAS_NUM_THREADS=4"), 3},
    };
    std::map<Row::Kind, int> reference;        // threads of each kind's one-thread start
    std::map<Row::Kind, double> reference_cpu; // and its CPU
    const QByteArray own_cpus = thread_cpus(::getpid())[QString::number(::getpid())];
    ASSERT_FALSE(own_cpus.isEmpty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QProcessEnvironment env = environment();
        for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS"})
            env.remove(QString::fromLatin1(name));
        if (!row.setting.isEmpty())
            env.insert(row.setting.section(u'=', 0, 0), row.setting.section(u'=', 1));
        std::vector<QByteArray> env_bytes;
        for (const QString& kv : env.toStringList())
            env_bytes.push_back(kv.toLocal8Bit());
        std::vector<char*> envp;
        for (QByteArray& kv : env_bytes)
            envp.push_back(kv.data());
        envp.push_back(nullptr);

        // Standard output to a pipe; a worker-mode start gets a control
        // channel that stays silent, so it waits for its parent a while.
        int out[2], control[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool window = row.kind == Row::Window;
        if (!window)
            posix_spawn_file_actions_adddup2(&actions, control[1], 3);
        posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(elsewhere).constData());
        const QByteArray program = QFile::encodeName(row.kind == Row::Loader ? bin_dir() + QStringLiteral("/oriventa_picture_loader")
                                                                             : install + QStringLiteral("/Oriventa"));
        QByteArray mode("--oriventa-worker"), role(row.kind == Row::Loader ? "picture_loader" : "no-such-role");
        std::vector<char*> argv{const_cast<char*>(program.constData())};
        if (!window) {
            argv.push_back(mode.data());
            argv.push_back(role.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(control[1]);
        ASSERT_EQ(spawned, 0);

        QElapsedTimer clock;
        clock.start();
        QByteArray seen;
        if (window) {
            // The window stands, then a second for the workers it starts.
            ::fcntl(out[0], F_SETFL, O_NONBLOCK);
            char buffer[4096];
            while (!seen.contains("main window ready") && clock.elapsed() < 60000) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0)
                    seen.append(buffer, n);
                else
                    QThread::msleep(20);
            }
            QThread::msleep(1000);
        } else {
            QThread::msleep(1500);
        }
        const ThreadUse use = thread_use(pid);
        const std::map<QString, QByteArray> cpus = thread_cpus(pid);
        const double seconds = double(clock.elapsed()) / 1000.0;
        std::vector<QByteArrayList> worker_environments;
        for (const qint64 worker : descendants(pid))
            worker_environments.push_back(environment_of(worker));
        ::kill(pid, SIGTERM);
        int status = 0;
        QElapsedTimer ending;
        ending.start();
        while (::waitpid(pid, &status, WNOHANG) != pid && ending.elapsed() < 60000)
            QThread::msleep(50);
        if (ending.elapsed() >= 60000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(out[0]);
        ::close(control[0]);

        std::printf("%s: %d threads, %.2f s of CPU in %.1f s (%.2f s besides the main thread)\n", row.name, use.threads,
                    use.cpu_s, seconds, use.others_cpu_s);
        if (window) {
            ASSERT_TRUE(seen.contains("main window ready")) << seen.toStdString();
        }
        const bool is_reference = !reference.count(row.kind);
        if (is_reference) {
            reference[row.kind] = use.threads;
            reference_cpu[row.kind] = use.cpu_s;
        }
        // The program's own threads come and go with the jobs of its start.
        const int slack = window ? 3 : 0;
        EXPECT_GE(use.threads, reference[row.kind] + row.pool - slack);
        EXPECT_LE(use.threads, reference[row.kind] + row.pool + slack);
        if (row.pool == 0) {
            if (!window) {
                EXPECT_LE(use.threads, 3) << "a worker-mode start has its main thread and its console's";
            }
            // Nothing but the process's own work: the threads beside the
            // main one spend little in the first seconds.
            EXPECT_LE(use.others_cpu_s, 0.3);
            if (!window) {
                // A sanitizer build's start costs more CPU of its own; a
                // pool would cost the same again beside its one-thread start.
                EXPECT_LE(use.cpu_s, 0.5 * kTestTimeScale) << "a worker-mode start that only waits";
                if (!is_reference) {
                    EXPECT_LE(use.cpu_s, reference_cpu[row.kind] + 0.3) << "more than its start with one thread given";
                }
            }
        }
        EXPECT_FALSE(cpus.empty());
        for (const auto& [tid, allowed] : cpus)
            EXPECT_EQ(allowed, own_cpus) << "thread " << tid.toStdString();
        // Its workers are given the setting: the person's, else one thread.
        if (window) {
            EXPECT_FALSE(worker_environments.empty()) << "the program starts its search process";
        }
        for (const QByteArrayList& worker : worker_environments) {
            if (worker.isEmpty())
                continue; // ended meanwhile
            EXPECT_TRUE(worker.contains(row.setting.isEmpty() ? QByteArray("OPENBLAS_NUM_THREADS=1") : row.setting.toLocal8Bit()));
        }
    }
}
} // namespace
