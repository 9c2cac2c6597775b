#include "modules/search_module/search/search_hit.h"

#include <QCborArray>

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

void write_hits_cbor(QCborStreamWriter& writer, const SearchHits& hits)
{
    // Same keys in the same order as SearchHit::to_cbor.
    writer.startArray(quint64(hits.size()));
    for (const SearchHit& hit : hits) {
        writer.startMap(hit.score ? 5 : 4);
        writer.append(QLatin1StringView("path"));
        writer.append(hit.path);
        if (hit.score) {
            writer.append(QLatin1StringView("score"));
            writer.append(*hit.score);
        }
        writer.append(QLatin1StringView("folder_id"));
        writer.append(hit.folder_id);
        writer.append(QLatin1StringView("folder_path"));
        writer.append(hit.folder_path);
        writer.append(QLatin1StringView("frame_second"));
        if (hit.frame_second)
            writer.append(*hit.frame_second);
        else
            writer.appendNull();
        writer.endMap();
    }
    writer.endArray();
}

QString join_library_path(const QString& folder_path, const QString& relative_path)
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
