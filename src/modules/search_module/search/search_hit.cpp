/*
 * Carries search hits between memory and CBOR in two layouts: a list with one map per hit, and one
 * map of packed columns. hits_from_cbor accepts both and tells them apart by array or map. In the
 * columns, a hit refers to its folder by an index into a list of distinct folders, and its path is
 * shortened by the folder part where join_library_path can rebuild it. Numbers and UTF-16 text are
 * little-endian on every machine, so writer and reader must agree on element sizes, flag bits and
 * key names.
 */
#include "modules/search_module/search/search_hit.h"

#include <QCborArray>
#include <QHash>
#include <QSysInfo>
#include <QtEndian>

#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>
#include <algorithm>

// A missing score leaves its key out, while a missing frame_second is written as null; from_cbor
// reads both forms as no value.
QCborMap SearchHit::to_cbor() const
{
    QCborMap map;
    map.insert(QStringLiteral("path"), path);
    if (score)
        map.insert(QStringLiteral("score"), *score);
    map.insert(QStringLiteral("folder_id"), folder_id);
    map.insert(QStringLiteral("folder_path"), folder_path);
    map.insert(QStringLiteral("frame_second"), frame_second ? QCborValue(*frame_second) : QCborValue(nullptr));
    return map;
}

// Path, folder id and folder path are required, and a wrong type in one of them refuses the hit. A
// score or frame_second of an unexpected type only leaves that field unset. A missing key reads as
// undefined, so it fails the same type tests.
std::optional<SearchHit> SearchHit::from_cbor(const QCborValue& value)
{
    if (!value.isMap())
        return std::nullopt;
    const QCborMap map = value.toMap();
    const QCborValue path = map.value(QStringLiteral("path"));
    const QCborValue folder_id = map.value(QStringLiteral("folder_id"));
    const QCborValue folder_path = map.value(QStringLiteral("folder_path"));
    const QCborValue score = map.value(QStringLiteral("score"));
    const QCborValue frame = map.value(QStringLiteral("frame_second"));
    if (!path.isString() || !folder_id.isInteger() || !folder_path.isString())
        return std::nullopt;
    SearchHit hit;
    hit.path = path.toString();
    hit.folder_id = folder_id.toInteger();
    hit.folder_path = folder_path.toString();
    if (score.isDouble() || score.isInteger())
        hit.score = score.toDouble();
    if (frame.isInteger())
        hit.frame_second = frame.toInteger();
    return hit;
}

QCborValue hits_to_cbor(const SearchHits& hits)
{
    QCborArray list;
    for (const SearchHit& hit : hits)
        list.append(hit.to_cbor());
    return list;
}

// "/lib" and "/lib/" joined with "a.jpg" both give "/lib/a.jpg"; an empty folder gives the
// relative path alone. folder_prefix and hits_from_columns repeat this separator rule, so a change
// here must be made there too.
QString join_library_path(const QString& folder_path, QStringView relative_path)
{
    // One allocation: a search may join this for every hit.
    const bool separator = !folder_path.isEmpty() && !folder_path.endsWith(QLatin1Char('/'));
    QString joined;
    joined.reserve(folder_path.size() + (separator ? 1 : 0) + relative_path.size());
    joined += folder_path;
    if (separator)
        joined += QLatin1Char('/');
    joined += relative_path;
    return joined;
}

namespace {

// Shared by writer and reader, so the two sides cannot drift apart in a key's spelling.
const QString kCount = QStringLiteral("count");
const QString kFolders = QStringLiteral("folders");
const QString kFolder = QStringLiteral("folder");
const QString kPathLength = QStringLiteral("path_length");
const QString kPath = QStringLiteral("path");
const QString kFlags = QStringLiteral("flags");
const QString kScore = QStringLiteral("score");
const QString kFrameSecond = QStringLiteral("frame_second");

// Bits of the flags byte: a hit with a score, without a frame and with a shortened path has 1 + 4
// = 5. The reader refuses unknown bits, so a new flag must be added to its mask as well.
constexpr quint8 kHasScore = 1;
constexpr quint8 kHasFrame = 2;
constexpr quint8 kInFolder = 4;

// Characters of `hit.path` that join_library_path(hit.folder_path, rest)
// puts before the rest, or -1 when the path is not so made.
qsizetype folder_prefix(const SearchHit& hit)
{
    const QString& folder = hit.folder_path;
    // 0 still means that the path can be rebuilt, with nothing to cut off; only -1 marks a path
    // that must travel whole.
    if (folder.isEmpty())
        return 0;
    const bool separator = !folder.endsWith(QLatin1Char('/'));
    const qsizetype prefix = folder.size() + (separator ? 1 : 0);
    // For "/lib" the prefix is 5. "/lib/a.jpg" passes; "/library/a.jpg" starts with the folder too
    // but has "r" at index 4, so it is refused. The length test comes first because at() needs an
    // existing index.
    if (hit.path.size() < prefix || !hit.path.startsWith(folder)
        || (separator && hit.path.at(folder.size()) != QLatin1Char('/')))
        return -1;
    return prefix;
}

// Takes a plain byte address, so the columns need no alignment. Only integers are allowed; a
// double goes through its bit pattern.
template <typename T>
void put_le(char* at, T value)
{
    static_assert(std::is_integral_v<T>);
    qToLittleEndian(value, at);
}

template <typename T>
T get_le(const char* at)
{
    return qFromLittleEndian<T>(at);
}

bool same_text(const QString& a, const QString& b)
{
    // Hits of one folder share its path's data: no comparison of characters then.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

} // namespace

// An estimate, not a strict bound: 256 bytes for keys and headers, then 25 bytes a hit and 2 for
// each path character. A 40-character path counts as 25 + 80 = 105. The full path is counted even
// where its folder part will be left out, while the list of folders is not counted.
qsizetype hit_columns_size(const SearchHits& hits)
{
    qsizetype bytes = 256;
    for (const SearchHit& hit : hits)
        bytes += 4 + 4 + 2 * hit.path.size() + 1 + 8 + 8;
    return bytes;
}

void write_hit_columns(QCborStreamWriter& writer, const SearchHits& hits)
{
    const qsizetype n = hits.size();
    // Distinct (folder id, folder path) pairs; the hits of a search come from
    // a few folders, usually in runs.
    QList<std::pair<qint64, QString>> folders;
    // Indexes into folders by folder id. The value is a list because one id may appear with
    // different paths, each of which needs its own entry.
    QHash<qint64, QList<quint32>> by_id;
    // Most paths are their folder's path and a relative part: only that part
    // travels, and the receiver joins them again.
    std::vector<qsizetype> prefixes(size_t(n), 0);
    qsizetype path_units = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // This pass only measures, so the path column can be allocated once at its exact size. A
        // prefix of -1 counts as 0: the whole path is sent.
        prefixes[size_t(i)] = folder_prefix(hits.at(i));
        path_units += hits.at(i).path.size() - std::max<qsizetype>(prefixes[size_t(i)], 0);
    }
    // Left uninitialised because the loop below writes every byte: each hit fills its slot in the
    // fixed-width columns, and the sent texts add up to path_units.
    QByteArray folder(4 * n, Qt::Uninitialized), path_length(4 * n, Qt::Uninitialized),
        path(2 * path_units, Qt::Uninitialized), flags(n, Qt::Uninitialized), score(8 * n, Qt::Uninitialized),
        frame(8 * n, Qt::Uninitialized);
    char* path_at = path.data();
    qsizetype last = -1;
    for (qsizetype i = 0; i < n; ++i) {
        const SearchHit& hit = hits.at(i);
        // A hit in the same folder as the one before keeps the index and skips the hash lookup.
        if (last < 0 || folders.at(last).first != hit.folder_id || !same_text(folders.at(last).second, hit.folder_path)) {
            last = -1;
            QList<quint32>& candidates = by_id[hit.folder_id];
            for (const quint32 c : candidates)
                if (same_text(folders.at(c).second, hit.folder_path)) {
                    last = c;
                    break;
                }
            if (last < 0) {
                // The index is taken before the append, so it is the position the new folder is
                // about to get.
                last = folders.size();
                candidates.append(quint32(last));
                folders.append({hit.folder_id, hit.folder_path});
            }
        }
        const qsizetype prefix = prefixes[size_t(i)];
        // With folder "/lib" and path "/lib/a.jpg" the prefix is 5, so "a.jpg" is sent: length 5
        // in path_length and 10 bytes in path.
        const QStringView sent = QStringView(hit.path).sliced(std::max<qsizetype>(prefix, 0));
        put_le(folder.data() + 4 * i, quint32(last));
        put_le(path_length.data() + 4 * i, quint32(sent.size()));
        // On a little-endian machine the QString data already has the byte order of the column, so
        // it is copied as a block; otherwise each unit is converted.
        if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
            if (!sent.isEmpty()) // an empty view may have no data at all
                std::memcpy(path_at, sent.data(), size_t(2 * sent.size()));
            path_at += 2 * sent.size();
        } else {
            for (const QChar c : sent) {
                put_le(path_at, quint16(c.unicode()));
                path_at += 2;
            }
        }
        flags[i] = char((hit.score ? kHasScore : 0) | (hit.frame_second ? kHasFrame : 0) | (prefix >= 0 ? kInFolder : 0));
        // The slot is filled even without a score, to keep the columns at a fixed width. The flag,
        // not the zero, tells a missing score from a score of 0.0.
        put_le(score.data() + 8 * i, hit.score ? std::bit_cast<quint64>(*hit.score) : quint64(0));
        put_le(frame.data() + 8 * i, hit.frame_second.value_or(0));
    }
    // The map announces its number of pairs beforehand, so this 8 must match the keys appended
    // below; a new column has to raise it.
    writer.startMap(8);
    writer.append(kCount);
    writer.append(qint64(n));
    writer.append(kFolders);
    writer.startArray(quint64(folders.size()));
    for (const auto& [id, folder_path] : folders) {
        writer.startArray(2);
        writer.append(id);
        writer.append(folder_path);
        writer.endArray();
    }
    writer.endArray();
    writer.append(kFolder);
    writer.append(folder);
    writer.append(kPathLength);
    writer.append(path_length);
    writer.append(kPath);
    writer.append(path);
    writer.append(kFlags);
    writer.append(flags);
    writer.append(kScore);
    writer.append(score);
    writer.append(kFrameSecond);
    writer.append(frame);
    writer.endMap();
}

std::optional<SearchHits> hits_from_columns(const HitColumns& c)
{
    // Sizes are checked against the flags column, which holds one byte a
    // hit, before anything is multiplied.
    const qsizetype n = c.flags.size();
    // Quotient and remainder are both needed: with 3 hits, a folder column of 13 bytes gives 13 /
    // 4 = 3 but leaves 1 over, and is refused.
    if (c.count != qint64(n) || c.folder.size() / 4 != n || c.folder.size() % 4 || c.path_length.size() / 4 != n
        || c.path_length.size() % 4 || c.score.size() / 8 != n || c.score.size() % 8 || c.frame_second.size() / 8 != n
        || c.frame_second.size() % 8 || c.path.size() % 2)
        return std::nullopt;
    const qsizetype units = c.path.size() / 2;
    SearchHits hits;
    hits.reserve(n);
    qsizetype offset = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const quint8 flags = quint8(c.flags[i]);
        const quint32 folder = get_le<quint32>(c.folder.constData() + 4 * i);
        const qsizetype length = get_le<quint32>(c.path_length.constData() + 4 * i);
        // offset never exceeds units, because each length is checked here before it is added; so
        // the difference cannot be negative and no sum can overflow. An empty folder list refuses
        // every index.
        if ((flags & ~(kHasScore | kHasFrame | kInFolder)) || folder >= quint32(c.folders.size()) || length > units - offset)
            return std::nullopt;
        SearchHit& hit = hits.emplaceBack();
        hit.folder_id = c.folders.at(folder).first;
        // QString shares its data on copying, so the hits of one folder hold one text between
        // them, which same_text recognises by its pointer.
        hit.folder_path = c.folders.at(folder).second;
        // The folder's path and the text joined as join_library_path joins
        // them, straight into the one allocation of the path.
        const QString& folder_path = hit.folder_path;
        const bool in_folder = flags & kInFolder;
        const bool separator = in_folder && !folder_path.isEmpty() && !folder_path.endsWith(QLatin1Char('/'));
        // Characters in front of the sent text: "/lib" with a separator gives 5, so with a length
        // of 5 the path gets 10. Without the folder flag it is 0 and the text is the whole path.
        const qsizetype head = in_folder ? folder_path.size() + (separator ? 1 : 0) : 0;
        hit.path = QString(head + length, Qt::Uninitialized);
        QChar* out = hit.path.data();
        if (in_folder) {
            // A plain copy on any machine: folder_path is already a QString in memory, and only
            // the text from the column may need its bytes swapped.
            std::memcpy(out, folder_path.constData(), size_t(2 * folder_path.size()));
            if (separator)
                out[folder_path.size()] = QLatin1Char('/');
        }
        const char* text = c.path.constData() + 2 * offset;
        if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
            std::memcpy(out + head, text, size_t(2 * length));
        } else {
            for (qsizetype k = 0; k < length; ++k)
                out[head + k] = QChar(get_le<quint16>(text + 2 * k));
        }
        offset += length;
        // The flag decides; without it the bytes in the slot are ignored and the field stays
        // empty.
        if (flags & kHasScore)
            hit.score = std::bit_cast<double>(get_le<quint64>(c.score.constData() + 8 * i));
        if (flags & kHasFrame)
            hit.frame_second = get_le<qint64>(c.frame_second.constData() + 8 * i);
    }
    // Text left over means the lengths do not fit the column: lengths 3 and 4 against 8 units are
    // refused as a whole.
    if (offset != units)
        return std::nullopt;
    return hits;
}

std::optional<SearchHits> hits_from_cbor(const QCborValue& payload)
{
    // One bad item refuses the whole list. An empty array is valid and gives an empty result,
    // which differs from nullopt.
    if (payload.isArray()) {
        SearchHits hits;
        const QCborArray list = payload.toArray();
        hits.reserve(list.size());
        for (const QCborValue& item : list) {
            auto hit = SearchHit::from_cbor(item);
            if (!hit)
                return std::nullopt;
            hits.append(std::move(*hit));
        }
        return hits;
    }
    if (!payload.isMap())
        return std::nullopt;
    const QCborMap map = payload.toMap();
    HitColumns c;
    const QCborValue count = map.value(kCount);
    const QCborValue folders = map.value(kFolders);
    if (!count.isInteger() || !folders.isArray())
        return std::nullopt;
    c.count = count.toInteger();
    for (const QCborValue& entry : folders.toArray()) {
        const QCborArray pair = entry.toArray();
        // Each folder entry must be exactly an integer id and a text path, in the order
        // write_hit_columns puts them.
        if (!entry.isArray() || pair.size() != 2 || !pair.at(0).isInteger() || !pair.at(1).isString())
            return std::nullopt;
        c.folders.append({pair.at(0).toInteger(), pair.at(1).toString()});
    }
    const std::pair<const QString*, QByteArray*> columns[] = {{&kFolder, &c.folder},         {&kPathLength, &c.path_length},
                                                               {&kPath, &c.path},             {&kFlags, &c.flags},
                                                               {&kScore, &c.score},           {&kFrameSecond, &c.frame_second}};
    // All six columns must be present as byte strings. Their sizes are still unchecked here;
    // hits_from_columns tests them before it reads any element.
    for (const auto& [key, out] : columns) {
        const QCborValue column = map.value(*key);
        if (!column.isByteArray())
            return std::nullopt;
        *out = column.toByteArray();
    }
    return hits_from_columns(c);
}
