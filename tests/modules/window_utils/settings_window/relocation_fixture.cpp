/*
 * Builds a small data library on disk, points the stored folder settings at it and reads trees
 * back, so that tests can tell whether a relocated library is complete. make_library fills the map
 * of expected contents and writes the same data under root; contents returns a tree in the same
 * map form, so a check is a plain map comparison. The mount helpers add each successful mount to
 * one shared list, which release and TearDown undo.
 */
#include "relocation_fixture.h"

#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <sys/mount.h>
#include <unistd.h>

void RelocationTest::SetUp() {}

void RelocationTest::TearDown()
{
    // Newest first, since a later mount may sit inside an earlier one. MNT_DETACH lets a busy
    // mount go too.
    for (auto m = mounts_.crbegin(); m != mounts_.crend(); ++m)
        ::umount2(m->toLocal8Bit().constData(), MNT_DETACH);
}

void RelocationTest::make_library(int extra_files, const QString& where)
{
    root = where.isEmpty() ? work.file(QStringLiteral("data")) : where;
    QDir().mkpath(root);
    // canonicalPath returns an empty string for a path that does not exist, so the folder has to
    // be created first.
    root = QDir(root).canonicalPath();
    library.clear();
    library[QStringLiteral("index/img.db")] = QByteArray(5000, 'd');
    library[QStringLiteral("index/1.index")] = QByteArray(20000, 'i');
    library[QStringLiteral("index/1.index.log")] = QByteArray("journal");
    library[QStringLiteral("thumbnail/1/a.jpg.jpg")] = QByteArray(3000, 't');
    library[QStringLiteral("thumbnail/1/sub/名字 <1>.png.jpg")] = QByteArray(1000, 'u');
    library[QStringLiteral("thumbnail/2/.hidden.jpg")] = QByteArray("hidden");
    library[QStringLiteral("temp/query.png")] = QByteArray(700, 'q');
    library[QStringLiteral("temp/empty.bin")] = QByteArray();
    // Size and letter both vary, so mixed-up files show: i = 27 gives 2027 bytes of 'b'.
    for (int i = 0; i < extra_files; ++i)
        library[QStringLiteral("thumbnail/3/p%1.jpg").arg(i)] = QByteArray(2000 + i, char('a' + i % 26));
    for (auto it = library.cbegin(); it != library.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(it.value());
    }
    // contents lists no folders, so this one is not in the map and whole_at tests for it
    // separately.
    QDir().mkpath(root + QStringLiteral("/thumbnail/empty_folder"));
    // A link is moved as a link, never followed.
    QFile::link(QStringLiteral("../index/img.db"), root + QStringLiteral("/temp/link_to_db"));
    // Added after the write loop, which would otherwise create a regular file here. The "-> " form
    // matches what contents returns for a link.
    library[QStringLiteral("temp/link_to_db")] = QByteArray("-> ../index/img.db");

    auto& access = SettingChangeValueFactory::create_setting_change_value();
    Json folders = Json::object();
    folders["all_data_folder"] = root.toStdString();
    folders["thumbnail_folder"] = (root + QStringLiteral("/thumbnail")).toStdString();
    folders["data_index_folder"] = (root + QStringLiteral("/index")).toStdString();
    folders["temp_folder"] = (root + QStringLiteral("/temp")).toStdString();
    ASSERT_TRUE(access.set_values(folders));
}

void RelocationTest::remake_library(int extra_files)
{
    reset_process_state();
    QDir(work.file(QStringLiteral("data"))).removeRecursively();
    make_library(extra_files);
}

// The values are passed by position, so their order must match that of relocation::Folders.
relocation::Folders RelocationTest::stored_folders() const
{
    const auto& access = SettingChangeValueFactory::create_setting_change_value();
    return {access.get_text("all_data_folder"), access.get_text("thumbnail_folder"),
            access.get_text("data_index_folder"), access.get_text("temp_folder")};
}

// Maps relative paths to bytes. A file that cannot be opened is left out, so it compares as
// missing.
QMap<QString, QByteArray> RelocationTest::contents(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        const QFileInfo info(path);
        // Links are handled before the open below, which would follow them and return the target's
        // bytes.
        if (info.isSymLink()) {
            out[rel] = "-> " + QFile::symLinkTarget(path).toUtf8();
            // symLinkTarget is absolute; keep the link's own text instead.
            char buf[4096];
            const ssize_t n = ::readlink(path.toLocal8Bit().constData(), buf, sizeof buf);
            // readlink adds no terminating zero, so n sets the length.
            if (n > 0)
                out[rel] = "-> " + QByteArray(buf, int(n));
            continue;
        }
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out[rel] = f.readAll();
    }
    return out;
}

QMap<QString, QByteArray> RelocationTest::without_mark(QMap<QString, QByteArray> files)
{
    // Only names directly under the root are dropped; the same prefix inside a subfolder stays and
    // still counts as a difference.
    files.removeIf([](const auto& item) {
        return !item.key().contains(QLatin1Char('/')) && item.key().startsWith(QLatin1String(".oriventa-move-"));
    });
    return files;
}

bool RelocationTest::whole_at(const QString& where) const
{
    return contents(where) == library && QFileInfo(where + QStringLiteral("/thumbnail/empty_folder")).isDir();
}

// Links count, folders do not: a library with no extra files gives 9, eight files and one link.
int RelocationTest::file_count(const QString& where)
{
    return int(contents(where).size());
}

QString RelocationTest::mount_tmpfs(const QString& size)
{
    const QString point = work.file(QStringLiteral("tmpfs%1").arg(mounts_.size()));
    QDir().mkpath(point);
    const QByteArray options = "size=" + size.toLatin1();
    // An empty result tells the caller that the mount failed, for example for lack of privilege.
    if (::mount("tmpfs", point.toLocal8Bit().constData(), "tmpfs", 0, options.constData()) != 0)
        return {};
    mounts_ << point;
    return point;
}

QString RelocationTest::mount_ramfs()
{
    const QString point = work.file(QStringLiteral("ramfs%1").arg(mounts_.size()));
    QDir().mkpath(point);
    if (::mount("ramfs", point.toLocal8Bit().constData(), "ramfs", 0, nullptr) != 0)
        return {};
    mounts_ << point;
    return point;
}

// Shows source under a second path. Renames between the two fail with EXDEV although the
// filesystem is the same.
QString RelocationTest::bind_mount(const QString& source)
{
    const QString point = work.file(QStringLiteral("bind%1").arg(mounts_.size()));
    QDir().mkpath(point);
    if (::mount(source.toLocal8Bit().constData(), point.toLocal8Bit().constData(), nullptr, MS_BIND, nullptr) != 0)
        return {};
    mounts_ << point;
    return point;
}

// Binds the path onto itself. As a mount point it cannot be renamed or removed until release is
// called.
bool RelocationTest::hold(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mount(p.constData(), p.constData(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    mounts_ << path;
    return true;
}

void RelocationTest::release(const QString& path)
{
    // Taking the path off the list keeps TearDown from unmounting it a second time; unlisted paths
    // are ignored.
    if (mounts_.removeOne(path))
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
}

std::string SkippedRows::text() const
{
    std::string out = std::to_string(rows.size()) + " row(s) skipped";
    for (const std::string& r : rows)
        out += "\n  " + r;
    return out;
}

// Skipped rows are printed and their count recorded, without failing the test.
void RelocationTest::report(const SkippedRows& skipped)
{
    if (skipped.rows.empty())
        return;
    std::printf("%s\n", skipped.text().c_str());
    RecordProperty("skipped_rows", static_cast<int>(skipped.rows.size()));
}
