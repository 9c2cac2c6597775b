#pragma once
// Helpers for the updater's tests: installation trees written and read back
// whole, and update packages made with libzip.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace upd_test {

struct Member {
    QByteArray name;
    QByteArray data;
    enum Kind { File, Folder, Symlink, Fifo } kind = File;
    time_t mtime = 0;
    bool stored = false;
    bool dos = false;  // made on Windows: no permission bits
    int mode = -1;     // Unix permission bits of a file member (-1: libzip's default)
};

// Writes a zip of `members` to `path` (replaced).
inline void make_zip(const QString& path, const std::list<Member>& members)
{
    QDir().mkpath(QFileInfo(path).path());
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << err;
    for (const Member& m : members) {
        zip_int64_t idx = -1;
        if (m.kind == Member::Folder) {
            idx = zip_dir_add(z, m.name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(z, m.data.constData(), zip_uint64_t(m.data.size()), 0);
            ASSERT_NE(src, nullptr);
            idx = zip_file_add(z, m.name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        ASSERT_GE(idx, 0) << zip_strerror(z) << " " << m.name.constData();
        if (m.kind == Member::Symlink)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFLNK | 0777) << 16);
        if (m.kind == Member::Fifo)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFIFO | 0644) << 16);
        if (m.mode >= 0)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFREG | m.mode) << 16);
        if (m.dos)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_DOS, 0);
        if (m.mtime)
            zip_file_set_mtime(z, zip_uint64_t(idx), m.mtime, 0);
        if (m.stored)
            zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

inline void write_file(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every entry below `root`: kind, permission bits and content or link target.
// Top-level names in `skip` are left out.
inline QMap<QString, QByteArray> snapshot(const QString& root, const QStringList& skip = {}, const QString& rel = {})
{
    QMap<QString, QByteArray> out;
    const QString dir = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
    const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (rel.isEmpty() && skip.contains(name))
            continue;
        const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        const QString full = root + QLatin1Char('/') + child;
        struct stat st {};
        ::lstat(QFile::encodeName(full).constData(), &st);
        const QByteArray mode = QByteArray::number(st.st_mode, 8);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(QFile::encodeName(full).constData(), buf, sizeof buf);
            out.insert(child, "link " + mode + " " + QByteArray(buf, n > 0 ? n : 0));
        } else if (S_ISDIR(st.st_mode)) {
            out.insert(child, "dir " + mode);
            out.insert(snapshot(root, {}, child));
        } else {
            out.insert(child, "file " + mode + " " + read_file(full));
        }
    }
    return out;
}

// Whether `text` holds Chinese characters.
inline bool has_chinese(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff)
            return true;
    }
    return false;
}

// The English words in a text meant for a person, once the names it quotes
// are taken out: `names` as they are, and whatever holds a "/", a "." or the
// "…" of a cut path (paths and file names). A unit of size ("MB") is no word.
// Joined by blanks: "" when there are none.
inline std::string english_words(QString text, QStringList names = {})
{
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& name : std::as_const(names)) {
        if (!name.isEmpty())
            text.remove(name);
    }
    text.remove(QRegularExpression(QStringLiteral("[^\\s：（）“”，、]*[/.\\x{2026}][^\\s：（）“”，、]*")));
    QStringList words;
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("[A-Za-z]{2,}")).globalMatch(text);
    while (it.hasNext()) {
        const QString word = it.next().captured();
        if (word != QLatin1String("MB"))
            words << word;
    }
    return words.join(QLatin1Char(' ')).toStdString();
}

} // namespace upd_test
