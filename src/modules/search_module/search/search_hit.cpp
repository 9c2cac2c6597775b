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

QString join_library_path(const QString& folder_path, const QString& relative_path)
{
    if (folder_path.isEmpty() || folder_path.endsWith(QLatin1Char('/')))
        return folder_path + relative_path;
    return folder_path + QLatin1Char('/') + relative_path;
}
