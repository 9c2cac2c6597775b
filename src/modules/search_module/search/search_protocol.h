#pragma once
// Requests and replies between the application and the search process.
//
// A request is a CBOR pair [kind, payload]: "description", "filename", "ocr"
// (payload: the search text), "color" (payload: "#rrggbb") or "image"
// (payload: list of picture paths). A reply is a pair [kind, payload]:
// "init_model" (empty text), "error" (text for the user), the request's own
// kind with its hits as columns (write_hit_columns, search_hit.h), or for
// "image" a list of [query path, value] pairs in search order, where value is
// the list of hit maps of the whole picture or a list of [crop file, hits]
// pairs in crop order (a few hundred hits at most: maps stay cheap there). Ordered pairs instead of maps keep that order through the bridge
// thread's QVariant conversion.
//
// The last reply of each request (its own kind, or "error" when the request
// failed as a whole) carries a third element, true: the search handle counts
// a request answered exactly when that reply arrives, so a process that dies
// right after it adds no second answer. The handle passes replies on as
// pairs.

#include "modules/search_module/search/search_hit.h"

#include <QCborArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

namespace search_kind {
inline const QString kImage = QStringLiteral("image");
inline const QString kDescription = QStringLiteral("description");
inline const QString kFilename = QStringLiteral("filename");
inline const QString kOcr = QStringLiteral("ocr");
inline const QString kColor = QStringLiteral("color");
inline const QString kInitModel = QStringLiteral("init_model");
inline const QString kError = QStringLiteral("error");
} // namespace search_kind

// One query picture of an "image" reply.
struct ImageQueryHits {
    QString query;
    bool cropped = false;                            // true: crop_hits, else hits
    SearchHits hits;                                 // the whole picture
    std::vector<std::pair<QString, SearchHits>> crop_hits; // crop file -> hits, crop order
};
using ImageSearchResult = std::vector<ImageQueryHits>;

// Whether a reply read off the queue is its request's last one.
inline bool is_final_reply(const QCborArray& reply)
{
    return reply.size() == 3 && reply.at(2).isTrue();
}
inline bool is_final_reply(const QVariantList& reply)
{
    return reply.size() == 3 && reply.at(2).typeId() == QMetaType::Bool && reply.at(2).toBool();
}

QCborValue image_result_to_cbor(const ImageSearchResult& result);
// The payload of an "image" reply as the bridge thread delivers it (a
// QVariantList); nullopt when it has another shape.
std::optional<ImageSearchResult> image_result_from_variant(const QVariant& payload);
// Hits of a reply payload as the bridge thread delivers it: a list of hit
// maps or the columns of write_hit_columns.
std::optional<SearchHits> hits_from_variant(const QVariant& payload);
