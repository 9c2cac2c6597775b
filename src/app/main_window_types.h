#pragma once
// Value types that the main window keeps for the controller and the views.

#include "modules/search_module/search/search_hit.h"
#include "modules/settings/setting_manager.h"  // Json

#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

class ProgressInfoBar;

// The results of one query picture of a picture search: its hits, or, when
// the subject switch was on, the hits of each subject crop in reply order.
struct QueryPictureResults {
    QString query_path;
    bool by_crop = false;
    SearchHits hits;
    QList<QPair<QString, SearchHits>> crops;
};

// The results of the last picture search, one entry per query picture in the
// order of the reply (pictures without hits are absent).
using SearchImageList = QList<QueryPictureResults>;

// A search request sent and not yet answered in full: replies come back in
// request order, so the oldest one is the request a reply belongs to.
struct PendingSearchRequest {
    quint64 id = 0;
    QString kind;
    QPointer<ProgressInfoBar> bar;
};
