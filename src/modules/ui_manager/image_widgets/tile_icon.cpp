/*
 * Item tiles are painted from a bounded cache and rendered on demand: painting a missing tile
 * queues it, a pool thread renders it, and the image is posted back to the GUI thread, cached and
 * followed by a repaint that finds it. An id goes from wanted_ to in_flight_ and leaves that when
 * its tile arrives, which also starts the next one. Engines and pending jobs hold the store
 * weakly, so an icon that outlives it paints nothing.
 */
#include "modules/ui_manager/image_widgets/tile_icon.h"

#include "modules/libs/core/result_tiles.h"
#include "modules/libs/log/logger.h"
#include "platform/thread_post.h"

#include <QMetaObject>
#include <QPainter>
#include <QThreadPool>
#include <QWidget>

#include <exception>

namespace {

constexpr int kTile = 200;

// The plain tile of `item` (its status picture included); null when it
// cannot be rendered (a picture that cannot be read still gives a tile: a
// transparent one with its status).
QImage render_tile(const ItemDict& item, bool thumbnails_on)
{
    // Callers know failure only as a null image, so a std::exception becomes one here. If it
    // escaped on the pool, the result would not be posted and the id would stay in in_flight_.
    try {
        std::optional<PreparedItem> prepared = prepare_item(item, thumbnails_on);
        if (prepared && !prepared->plain.isNull())
            return std::move(prepared->plain);
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("addImageItem: ") + item.imagePath + QLatin1Char(' ') + QString::fromUtf8(e.what()));
    }
    return {};
}

// Kilobytes at 4 bytes per pixel: 200 x 200 gives 160000 / 1024 = 156, so the 49152 KB budget
// holds 315 such tiles. The product is 64-bit so it cannot overflow int, and a tiny pixmap still
// costs 1.
int cost_kb(const QPixmap& pixmap)
{
    return std::max(1, static_cast<int>(qint64(pixmap.width()) * pixmap.height() * 4 / 1024));
}

}  // namespace

TileStore::TileStore(QWidget* view, QThreadPool* pool) : view_(view), pool_(pool)
{
    cache_.setMaxCost(kBudgetKb);
}

void TileStore::insert(quint64 id, QImage plain)
{
    // The cache owns the pixmap from here and deletes it on eviction, so a pointer from find()
    // must not be kept across another insert().
    auto* pixmap = new QPixmap(QPixmap::fromImage(std::move(plain)));
    cache_.insert(id, pixmap, cost_kb(*pixmap));
}

void TileStore::request(quint64 id, const ItemDict& item)
{
    if (in_flight_.contains(id))
        return;
    // An id waits at most once, so the first match is enough. It is added again at the back, the
    // end dispatch() takes from.
    for (auto it = wanted_.begin(); it != wanted_.end(); ++it) {
        if (it->first == id) {
            wanted_.erase(it);
            break;
        }
    }
    wanted_.emplace_back(id, item);
    // What was asked for long ago has scrolled away.
    while (wanted_.size() > 256)
        wanted_.pop_front();
    dispatch();
}

void TileStore::dispatch()
{
    if (!view_ || !pool_)
        return;
    // Starting no more jobs than there are threads keeps the rest in wanted_, where they can still
    // be reordered or dropped. With 4 threads and ids 1 to 10 requested in turn, 1 to 4 start at
    // once and 10 is next.
    const int workers = std::max(1, pool_->maxThreadCount());
    const bool thumbnails_on = thumbnails_switched_on();
    while (!wanted_.empty() && in_flight_.size() < workers) {
        auto [id, item] = std::move(wanted_.back());
        wanted_.pop_back();
        in_flight_.insert(id);
        // The view's owner waits for this pool before the view goes, so the
        // view and this store are there when a tile arrives.
        QWidget* view = view_;
        std::weak_ptr<TileStore> self = weak_from_this();
        oriventa::start_in_pool(pool_, [view, self, id, item = std::move(item), thumbnails_on] {
            QImage tile = render_tile(item, thumbnails_on);
            // A null tile is posted too: arrived() has to run for every job to free its slot.
            oriventa::post_to(view, [self, id, tile = std::move(tile)]() mutable {
                if (auto store = self.lock())
                    store->arrived(id, std::move(tile));
            });
        });
    }
}

void TileStore::arrived(quint64 id, QImage plain)
{
    in_flight_.remove(id);
    if (plain.isNull()) {
        if (on_failed_)
            on_failed_(id);
    } else {
        insert(id, std::move(plain));
        if (view_)
            view_->update();
    }
    // The freed slot goes to the newest waiting request, so the queue drains without further
    // painting.
    dispatch();
}

const QPixmap* TileStore::render_now(quint64 id, const ItemDict& item)
{
    QImage plain = render_tile(item, thumbnails_switched_on());
    if (plain.isNull()) {
        // Asked for while painting or dragging: the item goes once that is over.
        if (view_ && on_failed_) {
            std::weak_ptr<TileStore> self = weak_from_this();
            QMetaObject::invokeMethod(
                view_,
                [self, id] {
                    // Checked again because detach() may have cleared the handler since this call
                    // was queued.
                    if (auto store = self.lock(); store && store->on_failed_)
                        store->on_failed_(id);
                },
                Qt::QueuedConnection);
        }
        return nullptr;
    }
    insert(id, std::move(plain));
    return find(id);
}

TileIconEngine::TileIconEngine(std::shared_ptr<TileStore> store, quint64 id, ItemDict item)
    : store_(store), id_(id), item_(std::move(item))
{
    if (!item_.is_left) {
        // A missing or null score is passed on as JSON null, which keeps it distinct from a real
        // score of 0.
        const QVariant score = item_.image_dict.value(QStringLiteral("score"));
        badge_ = badge_text(item_.imagePath, score.isValid() && !score.isNull() ? Json(score.toDouble()) : Json(nullptr));
    }
}

void TileIconEngine::draw(QPainter* painter, const QRect& rect, const QPixmap& tile, QIcon::Mode mode) const
{
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->translate(rect.topLeft());
    // From here on coordinates are those of the 200 x 200 tile, so the badge shrinks with it: a
    // 100 x 100 rect scales both by 0.5.
    painter->scale(rect.width() / double(kTile), rect.height() / double(kTile));
    painter->drawPixmap(0, 0, tile);
    if (!item_.is_left && mode != QIcon::Selected)
        paint_badge(*painter, badge_);
    painter->restore();
}

void TileIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state)
{
    Q_UNUSED(state);
    const std::shared_ptr<TileStore> store = store_.lock();
    if (!store)
        return;
    if (const QPixmap* tile = store->find(id_)) {
        draw(painter, rect, *tile, mode);
        return;
    }
    // Painting does not wait: the rect stays empty now, and the update() in arrived() brings the
    // painter back here.
    store->request(id_, item_);
}

QPixmap TileIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state)
{
    Q_UNUSED(state);
    QPixmap out(size);
    out.fill(Qt::transparent);
    const std::shared_ptr<TileStore> store = store_.lock();
    if (!store)
        return out;
    const QPixmap* tile = store->find(id_);
    // The caller gets its pixmap once and no later repaint can complete it, so a missing tile is
    // rendered before returning.
    if (!tile)
        tile = store->render_now(id_, item_);
    if (tile) {
        QPainter painter(&out);
        draw(&painter, QRect(QPoint(0, 0), size), *tile, mode);
    }
    return out;
}

QSize TileIconEngine::actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state)
{
    Q_UNUSED(mode);
    Q_UNUSED(state);
    // The shorter side makes a square, so draw() does not stretch the tile: 120 x 90 gives 90 x
    // 90.
    const int side = std::min(size.width(), size.height());
    return QSize(side, side);
}

QIconEngine* TileIconEngine::clone() const
{
    return new TileIconEngine(*this);
}
