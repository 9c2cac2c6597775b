#pragma once
// The icons of the grid's items. A page of the result grid holds up to 1,000
// items; keeping two 200 x 200 tiles for each (about 320 MB for a page) made
// the memory itself the slowest part of filling a page. So every item keeps
// only what its tile is made from, and one bounded cache per grid holds the
// plain tiles of the items seen last. An item's icon paints its plain tile,
// with the badge drawn over it unless the item is selected; a tile that is
// not cached is rendered on the grid's render pool and painted when it
// arrives (asked for by the painting itself, newest first). Asked for
// directly (QIcon::pixmap), a tile is rendered on the spot. An item whose
// tile cannot be rendered is no item: the grid removes it when it hears.
//
// GUI thread, except the rendering.

#include "modules/ui_manager/image_widgets/grid_records.h"

#include <QCache>
#include <QIconEngine>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QSet>

#include <deque>
#include <functional>
#include <memory>

class QThreadPool;
class QWidget;

class TileStore : public std::enable_shared_from_this<TileStore> {
public:
    // `view`: updated when a tile arrives; `pool`: the render pool (its owner
    // waits for it before the store's users go).
    TileStore(QWidget* view, QThreadPool* pool);

    quint64 new_id() { return ++last_id_; }
    // The cached plain tile of item `id`, or null.
    const QPixmap* find(quint64 id) const { return cache_.object(id); }
    void insert(quint64 id, QImage plain);
    // Renders the tile of `item` off the GUI thread; a request asked for
    // again moves to the front.
    void request(quint64 id, const ItemDict& item);
    // Renders it here and caches it.
    const QPixmap* render_now(quint64 id, const ItemDict& item);
    // The view goes: nothing more is rendered or updated.
    void detach()
    {
        view_ = nullptr;
        on_failed_ = nullptr;
    }
    // Told, on the GUI thread, of an item whose tile cannot be rendered.
    void on_failed(std::function<void(quint64 id)> handler) { on_failed_ = std::move(handler); }

    // Cache budget in kilobytes.
    static constexpr int kBudgetKb = 48 * 1024;

private:
    void dispatch();
    void arrived(quint64 id, QImage plain);

    QCache<quint64, QPixmap> cache_;
    QPointer<QWidget> view_;
    QThreadPool* pool_ = nullptr;
    std::deque<std::pair<quint64, ItemDict>> wanted_;
    QSet<quint64> in_flight_;
    std::function<void(quint64)> on_failed_;
    quint64 last_id_ = 0;
};

class TileIconEngine : public QIconEngine {
public:
    TileIconEngine(std::shared_ptr<TileStore> store, quint64 id, ItemDict item);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override { return QStringLiteral("oriventa-tile"); }

private:
    // Draws `tile` (200 x 200) into `rect`, badged unless selected.
    void draw(QPainter* painter, const QRect& rect, const QPixmap& tile, QIcon::Mode mode) const;

    std::weak_ptr<TileStore> store_;
    quint64 id_;
    ItemDict item_;
    QString badge_;
};
