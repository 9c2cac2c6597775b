#pragma once
// Shared fixture of the search engine tests: a library database and a
// data-index folder inside the test's working folder, folder rows, and
// planted unit vectors.

#include "modules/db_manager/database_client.h"
#include "modules/search_module/search/index_file.h"
#include "modules/settings/setting_change_value.h"
#include "modules/settings/setting_manager.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SearchTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        index_folder = work.file(QStringLiteral("index"));
        QDir().mkpath(index_folder);
        SettingsManager::instance().set_value("data_index_folder", index_folder.toStdString());
        db = std::make_unique<KnowledgeBaseManager>();
    }

    // A library folder (created on disk) with a row in FolderBase.
    QString add_folder(qint64 folder_id, const QString& name)
    {
        const QString path = work.file(QStringLiteral("library/") + name);
        QDir().mkpath(path);
        db->insert_folder(folder_id, path, Json{{"folder_path", path.toStdString()}});
        return path;
    }

    QString index_file(qint64 folder_id) const
    {
        return index_folder + QLatin1Char('/') + QString::number(folder_id) + QStringLiteral(".index");
    }

    QString index_folder;
    std::unique_ptr<KnowledgeBaseManager> db;
};

// A folder file laid out as the save process writes it whose header declares
// `n` vectors, made at once whatever its size: its vectors and identifiers
// are a hole (zeros), and it is `file_bytes` long (by default as long as its
// header says). False when it could not be made.
inline bool write_sparse_folder_file(const QString& path, std::int64_t n, std::int64_t file_bytes = -1)
{
    write_index_atomically(*new_id_map_index(512), path);
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    // Faiss's bytes of an empty map over a flat index: the map's header (its
    // count at 8), the flat index's (its count at 45), the vectors' word
    // count at 74, the vectors from 82, then the identifier count.
    QByteArray head = f.read(90);
    if (head.size() != 90)
        return false;
    const std::int64_t words = n * 512;
    std::memcpy(head.data() + 8, &n, 8);
    std::memcpy(head.data() + 45, &n, 8);
    std::memcpy(head.data() + 74, &words, 8);
    const std::int64_t ids_at = 82 + words * 4;
    const std::int64_t size = file_bytes >= 0 ? file_bytes : ids_at + 8 + n * 8;
    head.truncate(82);
    if (!f.seek(0) || f.write(head) != 82 || !f.resize(size))
        return false;
    return ids_at + 8 > size || (f.seek(ids_at) && f.write(reinterpret_cast<const char*>(&n), 8) == 8);
}

// The header of a journal that extends the folder file at `path` as it is
// now: "OVJ2", the file's length and CRC-32.
inline QByteArray journal_header_of(const QString& path)
{
    ContentStamp content;
    (void)read_index_file(path, &content);
    QByteArray h("OVJ2");
    for (const std::uint64_t v : {std::uint64_t(content.size), std::uint64_t(content.crc)})
        h.append(reinterpret_cast<const char*>(&v), 8);
    return h;
}

// One journal record of `type` (1 add, 2 remove) whose fields say `count`
// and `dim`, holding `payload` (identifiers, then an addition's floats) and
// a checksum that matches it.
inline QByteArray journal_record(std::uint32_t type, std::uint32_t count, std::uint32_t dim, const QByteArray& payload)
{
    QByteArray body;
    const std::uint32_t head[3] = {type, count, dim};
    body.append(reinterpret_cast<const char*>(head), sizeof head);
    body.append(payload);
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : body)
        h = (h ^ std::uint8_t(c)) * 1099511628211ULL;
    return QByteArray("OVJR") + body + QByteArray(reinterpret_cast<const char*>(&h), 8);
}

// Writes at `at` in the file `path`, which is made that long when shorter.
inline void write_at(const QString& path, qint64 at, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Puts the right checksum behind the one record that starts after the
// journal's header of `header_size` bytes: the record's fields and the
// first bytes of its payload are `written` past the header, the rest of
// its payload is zeros (a hole).
inline void seal_record(const QString& journal, qint64 header_size, const QByteArray& written)
{
    const QByteArray body = written.mid(header_size + 4);
    std::uint32_t fields[3];
    std::memcpy(fields, body.constData(), sizeof fields);
    const qint64 payload = qint64(fields[1]) * 8 + (fields[0] == 1 ? qint64(fields[1]) * fields[2] * 4 : 0);
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : body)
        h = (h ^ std::uint8_t(c)) * 1099511628211ULL;
    // A zero byte leaves the xor as it is.
    for (qint64 i = qint64(body.size()); i < 12 + payload; ++i)
        h *= 1099511628211ULL;
    write_at(journal, header_size + 4 + 12 + payload, QByteArray(reinterpret_cast<const char*>(&h), 8));
}

// A Unix socket bound at `path` (its descriptor closed: the socket file
// stays). False when it could not be made.
inline bool bind_socket_file(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A reproducible random vector of `n` values (not normalised).
inline std::vector<float> random_vector(unsigned seed, size_t n = 512)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = dist(gen);
    return v;
}

// `base` nudged by a little noise: similar to it, but not equal.
inline std::vector<float> near_vector(const std::vector<float>& base, unsigned seed, float noise = 0.2f)
{
    std::vector<float> v = random_vector(seed, base.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = base[i] + noise * v[i];
    return v;
}

// A file row as the save process stores it for a picture or a video frame.
inline Json file_row(qint64 file_id, qint64 folder_id, const std::string& rel_path,
                     std::optional<qint64> frame_second = std::nullopt)
{
    const auto slash = rel_path.find_last_of('/');
    return Json{{"file_id", file_id},
                {"folder_id", folder_id},
                {"file_name", slash == std::string::npos ? rel_path : rel_path.substr(slash + 1)},
                {"file_path_split", rel_path},
                {"file_info", nullptr},
                {"status", 0},
                {"frame_second", frame_second ? Json(*frame_second) : Json(nullptr)},
                {"del_key", 0},
                {"width", 64},
                {"height", 64},
                {"color_lab_matrix", nullptr},
                {"ocr_results", nullptr}};
}

// The unit vector of `v`.
inline std::vector<float> unit(std::vector<float> v)
{
    double n = 0;
    for (float x : v)
        n += double(x) * x;
    for (float& x : v)
        x = float(x / std::sqrt(n));
    return v;
}
