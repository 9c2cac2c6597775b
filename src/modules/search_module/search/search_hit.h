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

// What hits_to_cbor(hits) encodes to, written straight from the hits: a long
// list costs a few buffer growths instead of a map per hit.
void write_hits_cbor(QCborStreamWriter& writer, const SearchHits& hits);

// The folder path and a path relative to it joined as the file system joins
// them: one separator between, none added when the folder already ends with one.
QString join_library_path(const QString& folder_path, const QString& relative_path);
