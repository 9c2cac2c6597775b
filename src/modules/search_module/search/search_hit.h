#pragma once
// One search result and its form on the reply queue: a CBOR map with the
// fields path, score (vector searches only), folder_id, folder_path and
// frame_second (null for a picture). 64-bit identifiers stay integers.

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

struct SearchHit {
    QString path;
    std::optional<double> score;
    qint64 folder_id = 0;
    QString folder_path;
    std::optional<qint64> frame_second;

    bool operator==(const SearchHit&) const = default;

    QCborMap to_cbor() const;
    // nullopt when the value is not a hit map.
    static std::optional<SearchHit> from_cbor(const QCborValue& value);
};

using SearchHits = QList<SearchHit>;

QCborValue hits_to_cbor(const SearchHits& hits);

// The hits as columns, written straight into CBOR: decoding a map per hit
// costs its receiver several microseconds a hit, which a colour search of most
// of the library turns into seconds. A CBOR map
//   "count"        number of hits n
//   "folders"      list of distinct [folder_id, folder_path] pairs
//   "folder"       n little-endian uint32: each hit's index into "folders"
//   "path_length"  n little-endian uint32: length of each hit's path text in
//                  UTF-16 units
//   "path"         the path texts one after another, UTF-16 little-endian
//   "flags"        n bytes: bit 0 the hit has a score, bit 1 a frame second,
//                  bit 2 the path text is relative to the hit's folder (the
//                  path is join_library_path(folder_path, text)); without
//                  bit 2 it is the whole path
//   "score"        n little-endian IEEE-754 doubles (0 where there is none)
//   "frame_second" n little-endian int64 (0 where there is none)
// Paths travel as UTF-16 so the receiver copies them as they are: every
// QString comes back equal, whatever it holds.
void write_hit_columns(QCborStreamWriter& writer, const SearchHits& hits);
// Bytes write_hit_columns is about to write (to size the buffer once).
qsizetype hit_columns_size(const SearchHits& hits);

// The columns as a receiver took them apart (from a CBOR map or the bridge
// thread's QVariantMap); hits_from_columns checks that they hold together.
struct HitColumns {
    qint64 count = 0;
    QList<std::pair<qint64, QString>> folders;
    QByteArray folder, path_length, path, flags, score, frame_second;
};
std::optional<SearchHits> hits_from_columns(const HitColumns& columns);

// Hits of a reply payload in either form (list of hit maps, or columns);
// nullopt when it is neither or does not hold together.
std::optional<SearchHits> hits_from_cbor(const QCborValue& payload);

// The folder path and a path relative to it joined as the file system joins
// them: one separator between, none added when the folder already ends with one.
QString join_library_path(const QString& folder_path, QStringView relative_path);
