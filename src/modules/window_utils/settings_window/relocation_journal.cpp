#include "relocation_journal.h"

#include "modules/libs/log/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <filesystem>

namespace fs = std::filesystem;

namespace relocation {

using namespace files;

Json folders_json(const Folders& f)
{
    Json j = Json::object();
    j["all_data_folder"] = f.all_data_folder.toStdString();
    j["thumbnail_folder"] = f.thumbnail_folder.toStdString();
    j["data_index_folder"] = f.data_index_folder.toStdString();
    j["temp_folder"] = f.temp_folder.toStdString();
    return j;
}

Folders folders_from(const Json& j)
{
    const auto text = [&](const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_string() ? QString::fromStdString(j[key].get<std::string>())
                                                                       : QString();
    };
    return {text("all_data_folder"), text("thumbnail_folder"), text("data_index_folder"), text("temp_folder")};
}

bool folders_at(const Folders& f, const QString& root)
{
    const fs::path r = canonical_of(root);
    if (f.all_data_folder.trimmed().isEmpty() || canonical_of(f.all_data_folder) != r)
        return false;
    for (const QString* sub : {&f.thumbnail_folder, &f.data_index_folder, &f.temp_folder})
        if (sub->trimmed().isEmpty() || !inside(canonical_of(*sub), r))
            return false;
    return true;
}

namespace {

// A path as the journal keeps it: as text when it is UTF-8, else its bytes
// in hexadecimal (a file name on Linux may be any bytes).
Json bytes_json(const std::string& bytes)
{
    const QByteArray b = QByteArray::fromStdString(bytes);
    if (QString::fromUtf8(b).toUtf8() == b)
        return bytes;
    Json j = Json::object();
    j["hex"] = b.toHex().toStdString();
    return j;
}

bool bytes_from(const Json& j, std::string* out)
{
    if (j.is_string()) {
        *out = j.get<std::string>();
        return true;
    }
    if (!j.is_object() || j.size() != 1 || !j.contains("hex") || !j["hex"].is_string())
        return false;
    const QByteArray hex = QByteArray::fromStdString(j["hex"].get<std::string>());
    static const QRegularExpression digits(QStringLiteral("^(?:[0-9a-f]{2})*$"));
    if (!digits.match(QString::fromLatin1(hex)).hasMatch())
        return false;
    *out = QByteArray::fromHex(hex).toStdString();
    return true;
}

// One entry a line: ["d", path], ["f", path, size, identity] or ["l", path,
// target]. A file's identity is {"ino": its inode number, "mtime": its
// modification time in nanoseconds, when listed}, and once it has been
// copied across file systems also {"sha256": checksum of the bytes
// written}. Journals of earlier versions have no identity, or no time.
Json entry_json(const Entry& e)
{
    switch (e.kind) {
    case Entry::Dir:
        return Json::array({"d", bytes_json(e.rel.string())});
    case Entry::Link:
        return Json::array({"l", bytes_json(e.rel.string()), bytes_json(e.target)});
    case Entry::File:
        break;
    }
    if (!e.identified)
        return Json::array({"f", bytes_json(e.rel.string()), e.size});
    Json identity = Json::object();
    identity["ino"] = e.ino;
    if (e.timed)
        identity["mtime"] = e.mtime_ns;
    if (!e.sha256.empty())
        identity["sha256"] = e.sha256;
    return Json::array({"f", bytes_json(e.rel.string()), e.size, identity});
}

bool identity_from(const Json& j, Entry* e)
{
    if (!j.is_object() || !j.contains("ino") || !j["ino"].is_number_unsigned())
        return false;
    for (const auto& [key, value] : j.items())
        if (key != "ino" && key != "mtime" && key != "sha256")
            return false;
    e->identified = true;
    e->ino = j["ino"].get<std::uint64_t>();
    if (j.contains("mtime")) {
        if (!j["mtime"].is_number_integer())
            return false;
        e->timed = true;
        e->mtime_ns = j["mtime"].get<std::int64_t>();
    }
    if (j.contains("sha256")) {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (!j["sha256"].is_string() || !hex.match(QString::fromStdString(j["sha256"].get<std::string>())).hasMatch())
            return false;
        e->sha256 = j["sha256"].get<std::string>();
    }
    return true;
}

} // namespace

bool entries_from(const Json& j, std::vector<Entry>* out)
{
    if (!j.is_array())
        return false;
    for (const Json& item : j) {
        if (!item.is_array() || item.size() < 2 || !item[0].is_string())
            return false;
        const std::string kind = item[0].get<std::string>();
        Entry e;
        std::string rel;
        if (!bytes_from(item[1], &rel))
            return false;
        e.rel = fs::path(rel);
        if (!plain_relative(e.rel))
            return false;
        if (kind == "d" && item.size() == 2) {
            e.kind = Entry::Dir;
        } else if (kind == "f" && (item.size() == 3 || item.size() == 4) && item[2].is_number_unsigned()) {
            e.kind = Entry::File;
            e.size = item[2].get<std::uintmax_t>();
            if (item.size() == 4 && !identity_from(item[3], &e))
                return false;
        } else if (kind == "l" && item.size() == 3 && bytes_from(item[2], &e.target)) {
            e.kind = Entry::Link;
        } else {
            return false;
        }
        out->push_back(std::move(e));
    }
    int identified = -1;
    for (const Entry& e : *out) {
        if (e.kind != Entry::File)
            continue;
        if (identified >= 0 && identified != int(e.identified))
            return false;
        identified = int(e.identified);
    }
    return true;
}

// The journal names the move's roots and folders and lists what the data
// root held before the first step; each state is written whole.
bool write_journal(const Plan& plan, const Manifest& recorded, const char* state)
{
    try {
        Json j = Json::object();
        j["state"] = state;
        j["token"] = recorded.token;
        j["old_root"] = plan.old_root.toStdString();
        j["new_root"] = plan.new_root.toStdString();
        j["from"] = folders_json(plan.from);
        j["to"] = folders_json(plan.to);
        std::string text = j.dump(4, ' ', false, Json::error_handler_t::strict);
        // The list one entry a line, after the rest, so a person can read both.
        text.resize(text.size() - 2);  // "\n}"
        text += ",\n    \"entries\": [";
        const char* separator = "\n        ";
        for (const Entry& e : recorded.entries()) {
            text += separator;
            text += entry_json(e).dump(-1, ' ', false, Json::error_handler_t::strict);
            separator = ",\n        ";
        }
        text += "\n    ]\n}\n";
        QSaveFile out(journal_path());
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(text.data(), static_cast<qint64>(text.size()));
        if (!out.commit())
            return false;
        // The new state stands only once the folder's entry for it does.
        fsync_folder(to_path(QFileInfo(journal_path()).absolutePath()));
        return true;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("relocation: cannot write the journal: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

void remove_journal()
{
    QFile::remove(journal_path());
    fsync_folder(to_path(QFileInfo(journal_path()).absolutePath()));
}

} // namespace relocation
