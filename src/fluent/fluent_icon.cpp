/*
 * Turns small SVG outlines into icons and images coloured for the light or dark theme. An icon
 * value yields an SVG document with its colours filled in, and renderCached() rasterises it at a
 * pixel size and keeps the result in one process-wide cache. The image() methods go straight to
 * that cache, while the icon() methods wrap the SVG source in a ThemedSvgEngine, which asks for
 * the document again at each paint. Colours are part of the cached text, so light and dark
 * renderings are separate entries and a theme switch invalidates nothing.
 */
#include "fluent/fluent_icon.h"

#include <QHash>
#include <QIconEngine>
#include <QMutex>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <functional>

namespace {

// Outlines on a 24 × 24 grid. %1 is the colour; strokes are 1.7 wide.
const char* outline(FluentIcon::Id id)
{
    using Id = FluentIcon::Id;
    // An outline may hold %1 several times, as Calendar does; the single arg() call in
    // FluentIcon::svg() replaces them all. A new outline needs %1 in each stroke or fill that
    // should follow the theme.
    switch (id) {
    case Id::Home:
        return R"(<path d="M3.5 10.2 12 3.5l8.5 6.7V20a.8.8 0 0 1-.8.8H14.6v-5.6H9.4v5.6H4.3a.8.8 0 0 1-.8-.8z" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/>)";
    case Id::PauseBold:
        return R"(<rect x="5" y="4" width="5" height="16" rx="1.6" fill="%1"/><rect x="14" y="4" width="5" height="16" rx="1.6" fill="%1"/>)";
    case Id::PlaySolid:
        return R"(<path d="M7 4.6v14.8c0 .9 1 1.4 1.7 1L20 13c.7-.5.7-1.5 0-2L8.7 3.6C8 3.2 7 3.7 7 4.6z" fill="%1"/>)";
    case Id::Play:
        return R"(<path d="M7.5 5.2v13.6c0 .6.6.9 1.1.6L19.2 12.6c.5-.3.5-1 0-1.3L8.6 4.6c-.5-.3-1.1 0-1.1.6z" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/>)";
    case Id::Pause:
        return R"(<path d="M8 5v14M16 5v14" stroke="%1" stroke-width="2.4" stroke-linecap="round"/>)";
    case Id::Camera:
        return R"(<path d="M4.5 7.5h3l1.6-2.3h5.8l1.6 2.3h3a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18V9a1.5 1.5 0 0 1 1.5-1.5z" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/><circle cx="12" cy="13.2" r="3.4" fill="none" stroke="%1" stroke-width="1.7"/>)";
    case Id::Download:
        return R"(<path d="M12 3.5v11.5M7 10.2l5 5 5-5M4.5 20h15" fill="none" stroke="%1" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::Calendar:
        return R"(<rect x="3.5" y="5" width="17" height="15.5" rx="2" fill="none" stroke="%1" stroke-width="1.7"/><path d="M3.5 9.5h17M8 3v4M16 3v4" stroke="%1" stroke-width="1.7" stroke-linecap="round"/><circle cx="8" cy="13.5" r="1.1" fill="%1"/><circle cx="12" cy="13.5" r="1.1" fill="%1"/><circle cx="16" cy="13.5" r="1.1" fill="%1"/><circle cx="8" cy="17" r="1.1" fill="%1"/><circle cx="12" cy="17" r="1.1" fill="%1"/>)";
    case Id::Photo:
        return R"(<rect x="3.5" y="4.5" width="17" height="15" rx="2" fill="none" stroke="%1" stroke-width="1.7"/><path d="M4 17.5l5-5.2 3.6 3.6 2.4-2.4 5 4.5" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/><circle cx="15.5" cy="9" r="1.6" fill="%1"/>)";
    case Id::Search:
        return R"(<circle cx="10.5" cy="10.5" r="6" fill="none" stroke="%1" stroke-width="1.8"/><path d="M15 15l5 5" stroke="%1" stroke-width="1.8" stroke-linecap="round"/>)";
    case Id::Accept:
        return R"(<path d="M4.5 12.5l5 5 10-11" fill="none" stroke="%1" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::People:
        return R"(<circle cx="9" cy="8.5" r="3.2" fill="none" stroke="%1" stroke-width="1.7"/><path d="M3 19.5c.5-3.4 2.9-5.3 6-5.3s5.5 1.9 6 5.3" fill="none" stroke="%1" stroke-width="1.7" stroke-linecap="round"/><circle cx="16.5" cy="9.3" r="2.5" fill="none" stroke="%1" stroke-width="1.6"/><path d="M16.8 14.2c2.4.2 3.9 1.8 4.3 4.4" fill="none" stroke="%1" stroke-width="1.6" stroke-linecap="round"/>)";
    case Id::Font:
        return R"(<path d="M4.5 20L11 4h2l6.5 16M7.4 13.8h9.2" fill="none" stroke="%1" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::Palette:
        return R"(<path d="M12 3.5a8.5 8.5 0 1 0 0 17c1.3 0 1.9-.9 1.5-2-.5-1.4.3-2.6 1.8-2.6h1.8c2 0 3.4-1.4 3.4-3.5C20.5 7.2 16.7 3.5 12 3.5z" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/><circle cx="7.6" cy="11.4" r="1.3" fill="%1"/><circle cx="10" cy="7.6" r="1.3" fill="%1"/><circle cx="14.4" cy="7.6" r="1.3" fill="%1"/>)";
    case Id::Close:
        return R"(<path d="M6 6l12 12M18 6L6 18" stroke="%1" stroke-width="1.7" stroke-linecap="round"/>)";
    case Id::ChevronDown:
        return R"(<path d="M6 9.5l6 6 6-6" fill="none" stroke="%1" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::ChevronUp:
        return R"(<path d="M6 14.5l6-6 6 6" fill="none" stroke="%1" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::ChevronRight:
        return R"(<path d="M9.5 6l6 6-6 6" fill="none" stroke="%1" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::SkipBack:
        return R"(<path d="M11.5 6.5L5.5 12l6 5.5V6.5zM19 6.5L13 12l6 5.5V6.5z" fill="%1"/>)";
    case Id::SkipForward:
        return R"(<path d="M12.5 6.5l6 5.5-6 5.5V6.5zM5 6.5l6 5.5-6 5.5V6.5z" fill="%1"/>)";
    case Id::Folder:
        return R"(<path d="M3.5 6.5a1.5 1.5 0 0 1 1.5-1.5h4.4l2 2.2H19a1.5 1.5 0 0 1 1.5 1.5V18a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 18z" fill="none" stroke="%1" stroke-width="1.7" stroke-linejoin="round"/>)";
    case Id::Delete:
        return R"(<path d="M4.5 6.5h15M9.5 6.5V4.5h5v2M6.5 6.5l1 13h9l1-13M10.3 10v6.5M13.7 10v6.5" fill="none" stroke="%1" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)";
    case Id::Setting:
        return R"(<circle cx="12" cy="12" r="3" fill="none" stroke="%1" stroke-width="1.7"/><path d="M12 3.5v2.6M12 17.9v2.6M3.5 12h2.6M17.9 12h2.6M6 6l1.8 1.8M16.2 16.2L18 18M6 18l1.8-1.8M16.2 7.8L18 6" stroke="%1" stroke-width="1.7" stroke-linecap="round"/>)";
    case Id::Info:
        return R"(<circle cx="12" cy="12" r="8.5" fill="none" stroke="%1" stroke-width="1.7"/><path d="M12 11v6" stroke="%1" stroke-width="1.8" stroke-linecap="round"/><circle cx="12" cy="7.8" r="1.2" fill="%1"/>)";
    case Id::Add:
        return R"(<path d="M12 5v14M5 12h14" stroke="%1" stroke-width="1.8" stroke-linecap="round"/>)";
    case Id::ChevronLeft:
        return R"(<path d="M14.5 6l-6 6 6 6" fill="none" stroke="%1" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)";
    }
    // Reached only for a value outside the enumerators. Leaving out default lets compilers warn
    // when a new Id has no case.
    return "";
}

// The renderer scales the 24 by 24 view box to the target size. Colours must be filled into the
// body first, since arg() here replaces the wrapper's %1 and not one inside the inserted text.
QByteArray wrapSvg(const QString& body)
{
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">%1</svg>)")
        .arg(body)
        .toUtf8();
}

// Rendered images by (svg, size); SVG text is short, so it is a fine key.
QImage renderCached(const QByteArray& svg, const QSize& size)
{
    // The cache is touched only with this mutex held, which is what lets image() run on several
    // threads at once.
    static QMutex mutex;
    static QHash<QByteArray, QImage> cache;
    if (size.isEmpty())
        return {};
    // The same icon at 16 by 16 and at 24 by 24 gets keys ending in 16x16 and 24x24, so sizes
    // never share an entry.
    QByteArray key = svg;
    key += QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
    {
        // Locked for the lookup only, so other threads need not wait while one rasterises. Two
        // threads that miss the same key both render it, and the later insert replaces an equal
        // image.
        QMutexLocker lock(&mutex);
        const auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return *it;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // A QImage copied while a painter is active on it is copied in full; ending the painter first
    // lets the cache and the caller share one buffer.
    painter.end();
    QMutexLocker lock(&mutex);
    // Emptied in one go, not by age: the cache can reach 513 entries, and the next insert clears
    // it and starts again with one. Images already handed out stay valid, because QImage counts
    // references to its data.
    if (cache.size() > 512)
        cache.clear();
    cache.insert(key, image);
    return image;
}

// Draws the SVG that `source` gives for the theme at paint time, so icons
// set once follow later theme switches.
class ThemedSvgEngine : public QIconEngine
{
public:
    using Source = std::function<QByteArray(Theme)>;
    ThemedSvgEngine(Source source, Theme theme) : m_source(std::move(source)), m_theme(theme) {}

    // Rasterises at device resolution and draws into the logical rect: a 16 by 16 rect at a ratio
    // of 1.5 is rendered at 24 by 24, so edges stay sharp.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QImage image = render(rect.size() * dpr, mode);
        // Setting a different ratio detaches this copy, so the cached image keeps its own.
        image.setDevicePixelRatio(dpr);
        painter->drawImage(rect, image);
    }

    // Takes size as the pixel size to render and applies no device ratio; an empty size gives a
    // null pixmap.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        return QPixmap::fromImage(render(size, mode));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new ThemedSvgEngine(m_source, m_theme); }
    QString key() const override { return QStringLiteral("oriventa-fluent-svg"); }

private:
    // paint() and pixmap() both come through here, so the theme is resolved for each drawing.
    // Modes other than Disabled use the cached image unaltered.
    QImage render(const QSize& size, QIcon::Mode mode) const
    {
        QImage image = renderCached(m_source(effectiveTheme(m_theme)), size);
        if (mode == QIcon::Disabled && !image.isNull()) {
            // Drawing at 0.36 opacity onto a clear image fades all pixels alike: a full alpha of
            // 255 becomes about 92. The faded copy is not cached but made anew each time.
            QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
            faded.fill(Qt::transparent);
            QPainter p(&faded);
            p.setOpacity(0.36);
            p.drawImage(0, 0, image);
            p.end();
            return faded;
        }
        return image;
    }

    Source m_source;
    Theme m_theme;
};

}  // namespace

QColor FluentIcon::colorFor(Theme theme)
{
    return effectiveTheme(theme) == Theme::DARK ? QColor(0xFF, 0xFF, 0xFF) : QColor(0x1F, 0x1F, 0x1F);
}

// name() yields #rrggbb, so an alpha value in color is dropped.
QByteArray FluentIcon::svg(const QColor& color) const
{
    return wrapSvg(QString::fromLatin1(outline(m_id)).arg(color.name()));
}

QIcon FluentIcon::icon(Theme theme) const
{
    // The engine outlives this call and perhaps the icon object it came from, so the source
    // captures a copy. QIcon takes ownership of the engine.
    const FluentIcon self = *this;
    return QIcon(new ThemedSvgEngine([self](Theme t) { return self.svg(colorFor(t)); }, theme));
}

// Resolves the theme now, unlike icon(), so a later theme switch does not change the returned
// image.
QImage FluentIcon::image(const QSize& size, Theme theme) const
{
    return renderCached(svg(colorFor(theme)), size);
}

QColor InfoBarIcon::color(Theme theme) const
{
    const bool dark = effectiveTheme(theme) == Theme::DARK;
    switch (m_id) {
    case Id::Success:
        return dark ? QColor(0x6C, 0xCB, 0x5F) : QColor(0x0F, 0x7B, 0x0F);
    case Id::Warning:
        return dark ? QColor(0xFC, 0xE1, 0x00) : QColor(0x9D, 0x5D, 0x00);
    case Id::Error:
        return dark ? QColor(0xFF, 0x99, 0xA4) : QColor(0xC4, 0x2B, 0x1C);
    // Takes the return after the switch, which also serves a value outside the enumerators.
    case Id::Information:
        break;
    }
    return dark ? QColor(0xA8, 0x6B, 0xFF) : QColor(0x7B, 0x2F, 0xE0);
}

QByteArray InfoBarIcon::svg(Theme theme) const
{
    const QString fill = color(theme).name();
    const QString mark = effectiveTheme(theme) == Theme::DARK ? QStringLiteral("#000000") : QStringLiteral("#ffffff");
    QString glyph;
    switch (m_id) {
    case Id::Success:
        glyph = QStringLiteral(R"(<path d="M7.5 12.3l3 3 6-6.3" fill="none" stroke="%1" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)");
        break;
    case Id::Warning:
        glyph = QStringLiteral(R"(<path d="M12 7v6" stroke="%1" stroke-width="2.2" stroke-linecap="round"/><circle cx="12" cy="16.6" r="1.3" fill="%1"/>)");
        break;
    case Id::Error:
        glyph = QStringLiteral(R"(<path d="M8.8 8.8l6.4 6.4M15.2 8.8l-6.4 6.4" stroke="%1" stroke-width="2" stroke-linecap="round"/>)");
        break;
    case Id::Information:
        glyph = QStringLiteral(R"(<path d="M12 11v6" stroke="%1" stroke-width="2.2" stroke-linecap="round"/><circle cx="12" cy="7.6" r="1.3" fill="%1"/>)");
        break;
    }
    // Disc and glyph both call their colour %1, so each gets its own arg() before they are joined.
    // One arg() on the joined text would paint the glyph in the disc's colour and make it
    // invisible.
    return wrapSvg(QStringLiteral(R"(<circle cx="12" cy="12" r="10" fill="%1"/>)").arg(fill) + glyph.arg(mark));
}

QIcon InfoBarIcon::icon(Theme theme) const
{
    const InfoBarIcon self = *this;
    return QIcon(new ThemedSvgEngine([self](Theme t) { return self.svg(t); }, theme));
}

QImage InfoBarIcon::image(const QSize& size, Theme theme) const
{
    return renderCached(svg(theme), size);
}
