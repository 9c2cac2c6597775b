#include "modules/search_module/search/search_protocol.h"

#include <QVariantList>

QCborValue image_result_to_cbor(const ImageSearchResult& result)
{
    QCborArray list;
    for (const ImageQueryHits& entry : result) {
        QCborValue value;
        if (entry.cropped) {
            QCborArray crops;
            for (const auto& [crop, hits] : entry.crop_hits)
                crops.append(QCborArray{crop, hits_to_cbor(hits)});
            value = crops;
        } else {
            value = hits_to_cbor(entry.hits);
        }
        list.append(QCborArray{entry.query, value});
    }
    return list;
}

std::optional<SearchHits> hits_from_variant(const QVariant& payload)
{
    if (payload.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    SearchHits hits;
    for (const QVariant& item : payload.toList()) {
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
        const QVariantList value = pair[1].toList();
        // A crop list holds pairs (lists); a hit list holds maps.
        entry.cropped = !value.isEmpty() && value.first().typeId() == QMetaType::QVariantList;
        if (entry.cropped) {
            for (const QVariant& crop : value) {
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
