/*
 * Turns the hits of an image search into the nested CBOR lists of a reply, and rebuilds hits from
 * the QVariants the receiving side gets. The readers return nullopt at the first shape they
 * refuse, so a caller never sees part of a reply. image_result_from_variant unpacks the nesting
 * and hands each hit payload to hits_from_variant, which picks the column or the list form by the
 * payload's type.
 */
#include "modules/search_module/search/search_protocol.h"

#include <QVariantList>
#include <QVariantMap>

QCborValue image_result_to_cbor(const ImageSearchResult& result)
{
    QCborArray list;
    for (const ImageQueryHits& entry : result) {
        QCborValue value;
        if (entry.cropped) {
            QCborArray crops;
            for (const auto& [crop, hits] : entry.crop_hits)
                crops.append(QCborArray{crop, hits_to_cbor(hits)});
            // With cropped set and no crop_hits this is an empty list, which reads back as an
            // uncropped picture without hits.
            value = crops;
        } else {
            value = hits_to_cbor(entry.hits);
        }
        list.append(QCborArray{entry.query, value});
    }
    return list;
}

namespace {

// The columns of write_hit_columns as the bridge thread's conversion leaves
// them: integers as qlonglong, texts as QString, byte strings as QByteArray.
std::optional<SearchHits> hits_from_variant_columns(const QVariantMap& map)
{
    // A missing key gives an invalid QVariant, so the type test refuses it just like a value of
    // the wrong type.
    const QVariant count = map.value(QStringLiteral("count"));
    const QVariant folders = map.value(QStringLiteral("folders"));
    if (count.typeId() != QMetaType::LongLong || folders.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    HitColumns c;
    c.count = count.toLongLong();
    for (const QVariant& entry : folders.toList()) {
        const QVariantList pair = entry.toList();
        if (entry.typeId() != QMetaType::QVariantList || pair.size() != 2 || pair[0].typeId() != QMetaType::LongLong
            || pair[1].typeId() != QMetaType::QString)
            return std::nullopt;
        c.folders.append({pair[0].toLongLong(), pair[1].toString()});
    }
    // Pairs each key with the member of c it fills; one absent or mistyped column refuses the
    // whole payload.
    const std::pair<const char*, QByteArray*> columns[] = {{"folder", &c.folder}, {"path_length", &c.path_length},
                                                            {"path", &c.path},     {"flags", &c.flags},
                                                            {"score", &c.score},   {"frame_second", &c.frame_second}};
    for (const auto& [key, out] : columns) {
        const QVariant column = map.value(QLatin1String(key));
        if (column.typeId() != QMetaType::QByteArray)
            return std::nullopt;
        *out = column.toByteArray();
    }
    return hits_from_columns(c);
}

} // namespace

std::optional<SearchHits> hits_from_variant(const QVariant& payload)
{
    if (payload.typeId() == QMetaType::QVariantMap)
        return hits_from_variant_columns(payload.toMap());
    if (payload.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    // An empty list is a valid answer without hits, distinct from nullopt.
    SearchHits hits;
    for (const QVariant& item : payload.toList()) {
        // Each map goes back to CBOR first, because SearchHit::from_cbor does the parsing.
        const auto hit = SearchHit::from_cbor(QCborValue::fromVariant(item));
        if (!hit)
            return std::nullopt;
        hits.append(*hit);
    }
    return hits;
}

std::optional<ImageSearchResult> image_result_from_variant(const QVariant& payload)
{
    if (payload.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    ImageSearchResult result;
    for (const QVariant& item : payload.toList()) {
        const QVariantList pair = item.toList();
        if (item.typeId() != QMetaType::QVariantList || pair.size() != 2)
            return std::nullopt;
        ImageQueryHits entry;
        entry.query = pair[0].toString();
        // A column map gives an empty list here, so it counts as uncropped and hits_from_variant
        // still gets the original pair[1].
        const QVariantList value = pair[1].toList();
        // A crop list holds pairs (lists); a hit list holds maps.
        entry.cropped = !value.isEmpty() && value.first().typeId() == QMetaType::QVariantList;
        if (entry.cropped) {
            for (const QVariant& crop : value) {
                // Only the first element decided the crop form. A later one that is no list gives
                // an empty c and fails the size test before c[0] is read.
                const QVariantList c = crop.toList();
                if (c.size() != 2)
                    return std::nullopt;
                auto hits = hits_from_variant(c[1]);
                if (!hits)
                    return std::nullopt;
                entry.crop_hits.emplace_back(c[0].toString(), std::move(*hits));
            }
        } else {
            auto hits = hits_from_variant(pair[1]);
            if (!hits)
                return std::nullopt;
            entry.hits = std::move(*hits);
        }
        result.push_back(std::move(entry));
    }
    return result;
}
