// Draws the application's pictures and icons at build time, all of our own
// making:
//   draw_images <output folder>        the status pictures and the logo
//   draw_images <output folder> all    the whole resource bundle
//   draw_images <output folder> icons  the desktop icon, <folder>/<n>x<n>/apps/oriventa.png
// The files land under <output folder>/images/... as the bundle's .qrc names
// them. Pictures that carry words need a font, so the "all" run starts an
// offscreen GUI application; the short run needs no display and no font.

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kLine(230, 230, 230);       // line icons on the dark window
const QColor kPurple(112, 48, 160);      // button faces
const QColor kViolet(161, 10, 255);      // the window's accent

QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A QImage of a given size starts with uninitialised pixels, so without this fill stray
    // colours would show wherever nothing is drawn.
    image.fill(Qt::transparent);
    return image;
}

QImage canvas(int side) { return canvas(side, side); }

// Render hints belong to one painter and not to its image, so each new QPainter has to pass
// through here before it draws.
void smooth(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// --- status tiles and logo ---------------------------------------------------

// A status tile: a coloured disc with a white mark, on a transparent 200 x 200.
QImage statusTile(const QColor& colour, const std::function<void(QPainter&)>& mark)
{
    QImage image = canvas(200);
    QPainter p(&image);
    smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(12, 12, 176, 176));
    p.setPen(QPen(Qt::white, 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The mark starts with a round white 16-pixel pen and no brush. It may change both freely, as
    // nothing is drawn after it. It should stay within the disc, which has radius 88 around (100,
    // 100).
    mark(p);
    return image;
}

// A red disc with a white cross: a picture that failed.
QImage broken()
{
    return statusTile(QColor(220, 53, 69), [](QPainter& p) {
        p.drawLine(QPointF(70, 70), QPointF(130, 130));
        p.drawLine(QPointF(130, 70), QPointF(70, 130));
    });
}

// An amber clock face: waiting to be indexed.
QImage wait()
{
    return statusTile(QColor(245, 166, 35), [](QPainter& p) {
        p.drawLine(QPointF(100, 100), QPointF(100, 48));
        p.drawLine(QPointF(100, 100), QPointF(140, 118));
    });
}

// A blue disc with a circular arrow: changed since indexing.
QImage update()
{
    return statusTile(QColor(0, 120, 212), [](QPainter& p) {
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. This one
        // starts at 60 degrees, about (122, 62), and runs to 340, which leaves a gap of 80
        // degrees; the head below sits over its start.
        p.drawArc(QRectF(56, 56, 88, 88), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(124, 30);
        head.lineTo(150, 68);
        head.lineTo(106, 72);
        head.closeSubpath();
        // The head is filled without an outline, as the 16-pixel pen would make it 8 pixels larger
        // on each side.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(head);
    });
}

// The mark of the logo: a lens over a picture frame, in a rounded square,
// drawn into the square `box`.
void drawMark(QPainter& p, const QRectF& box)
{
    // The figure is laid out on a 256 x 256 grid. The scale comes from the width alone, so a box
    // that is not square would be overrun or left partly empty. Pen widths scale as well: in a
    // 222-pixel box the 14 becomes about 12 pixels.
    const qreal s = box.width() / 256.0;
    // The pair of save and restore gives the caller its own transform, pen and brush back;
    // logoWide() and splash() go on to place words in plain image coordinates.
    p.save();
    p.translate(box.topLeft());
    p.scale(s, s);
    QLinearGradient gradient(0, 0, 256, 256);
    gradient.setColorAt(0, QColor(110, 64, 255));
    gradient.setColorAt(1, QColor(0, 170, 255));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
    p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // With a brush still set, the frame, the hill and the lens would be filled with the gradient;
    // even an open path such as the hill is closed for filling.
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(48, 60, 130, 110), 14, 14);
    QPainterPath hill;
    hill.moveTo(62, 156);
    hill.lineTo(100, 112);
    hill.lineTo(130, 140);
    hill.lineTo(150, 122);
    hill.lineTo(166, 156);
    p.drawPath(hill);
    p.setPen(QPen(Qt::white, 16, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(QPointF(168, 160), 34, 34);
    // The handle starts 25 units right of and below the lens centre, about 35 away, so it meets
    // the ring of radius 34 without entering the lens.
    p.drawLine(QPointF(193, 185), QPointF(218, 210));
    p.restore();
}

QImage logo()
{
    // The canvas is 7 pixels wider than the mark, so the mark starts at 3.5 to stand in the
    // middle. Code that scales the logo has to keep to this 229 to 222 shape or the mark is
    // squeezed.
    QImage image = canvas(229, 222);
    QPainter p(&image);
    smooth(p);
    drawMark(p, QRectF(3.5, 0, 222, 222));
    return image;
}

// --- words -----------------------------------------------------------------

QFont face(qreal pixelSize, bool bold = true)
{
    QFont font;
    // The families are tried in this order. The two with Chinese characters come first because
    // most captions are Chinese; DejaVu Sans covers the Latin name when neither is installed.
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("DejaVu Sans")});
    // Pixel sizes are whole numbers, so a computed size is rounded: 309 * 0.42 = 129.78 gives 130.
    font.setPixelSize(qRound(pixelSize));
    font.setBold(bold);
    return font;
}

// Writes `text` centred in `box`, shrinking the font until it fits.
void words(QPainter& p, const QRectF& box, const QString& text, qreal pixelSize, const QColor& colour,
           bool bold = true, int align = Qt::AlignCenter)
{
    // Only the width is measured, so the caller must give a box tall enough for `pixelSize`. The
    // size falls in steps of 2 and the loop stops at 6 or below, so 7 ends at 5; a text still too
    // wide there is drawn at that size.
    QFont font = face(pixelSize, bold);
    while (font.pixelSize() > 6 && QFontMetricsF(font).horizontalAdvance(text) > box.width())
        font.setPixelSize(font.pixelSize() - 2);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(box, align, text);
}

// The title-bar logo: the mark and the product's name, white on transparent.
QImage logoWide()
{
    QImage image = canvas(2351, 786);
    QPainter p(&image);
    smooth(p);
    // The mark ends at x = 696 and the words start at 760, which leaves a gap of 64. Its 65 pixels
    // above and below centre it in the height of 786.
    drawMark(p, QRectF(40, 65, 656, 656));
    words(p, QRectF(760, 120, 1560, 560), QStringLiteral("Oriventa"), 440, Qt::white, true,
          Qt::AlignLeft | Qt::AlignVCenter);
    return image;
}

// A rounded violet button face with a lighter lower edge and a caption.
QImage buttonFace(int width, int height, const QString& caption)
{
    QImage image = canvas(width, height);
    QPainter p(&image);
    smooth(p);
    const qreal r = height * 0.28;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 90, 210));
    // The lighter body goes down first at full height. The gradient face then covers the upper 92
    // percent, so a strip at the bottom, about 25 pixels of 309, stays visible as the edge; in the
    // other order the edge would cover the face.
    p.drawRoundedRect(QRectF(0, 0, width, height), r, r);
    QLinearGradient fill(0, 0, 0, height);
    fill.setColorAt(0, kPurple.lighter(115));
    fill.setColorAt(1, kPurple);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, width, height * 0.92), r, r);
    // The caption is centred on the face and not on the whole button. At 1159 x 309 the box is
    // about 1020 wide, so twelve full-width characters at 130 pixels (1560) shrink to 84 (1008).
    words(p, QRectF(width * 0.06, 0, width * 0.88, height * 0.92), caption, height * 0.42, Qt::white);
    return image;
}

// The home page's slogan banner.
QImage slogan()
{
    QImage image = canvas(1097, 309);
    QPainter p(&image);
    smooth(p);
    words(p, QRectF(0, 20, 1097, 170), QStringLiteral("让每一张图片都能被找到"), 120, Qt::white);
    words(p, QRectF(0, 200, 1097, 90), QStringLiteral("以文搜图 · 以图搜图 · 以色搜图 · 图中文字搜图"), 60,
          QColor(190, 170, 235), false);
    return image;
}

// The splash picture: a deep gradient, the mark and the name.
QImage splash()
{
    // This picture has no alpha channel and skips canvas(): the first fillRect sets each pixel, so
    // no clearing is needed.
    QImage image(4404, 2476, QImage::Format_RGB32);
    QPainter p(&image);
    smooth(p);
    QLinearGradient sky(0, 0, 4404, 2476);
    sky.setColorAt(0, QColor(33, 37, 43));
    sky.setColorAt(1, QColor(62, 28, 96));
    p.fillRect(image.rect(), sky);
    // Both stops have the same colour and differ only in alpha, so the glow fades without a change
    // of hue. Beyond the radius of 1500 the last stop goes on with alpha 0, and the second full
    // fill leaves the sky there as it was.
    QRadialGradient glow(QPointF(3300, 600), 1500);
    glow.setColorAt(0, QColor(161, 10, 255, 110));
    glow.setColorAt(1, QColor(161, 10, 255, 0));
    p.fillRect(image.rect(), glow);
    drawMark(p, QRectF(700, 738, 1000, 1000));
    words(p, QRectF(1900, 800, 2300, 560), QStringLiteral("Oriventa"), 520, Qt::white, true,
          Qt::AlignLeft | Qt::AlignVCenter);
    words(p, QRectF(1900, 1380, 2300, 260), QStringLiteral("本地图片与视频的内容搜索"), 200,
          QColor(200, 190, 230), false, Qt::AlignLeft | Qt::AlignVCenter);
    return image;
}

QImage folderPicture()
{
    QImage image = canvas(150);
    QPainter p(&image);
    smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 170, 40));
    // The back with its tab is painted before the front panel. The panel starts at y = 58 and
    // reaches 130, past the back's lower edge at 128, so the back shows only as a strip above it.
    QPainterPath back;
    back.moveTo(10, 34);
    back.lineTo(58, 34);
    back.lineTo(70, 46);
    back.lineTo(140, 46);
    back.lineTo(140, 128);
    back.lineTo(10, 128);
    back.closeSubpath();
    p.drawPath(back);
    p.setBrush(QColor(250, 200, 70));
    p.drawRoundedRect(QRectF(10, 58, 130, 72), 8, 8);
    return image;
}

// One example of the wizard's picture cards: a photo-like tile with an
// optional orange outline around its subject and a caption below it.
void exampleTile(QPainter& p, const QRectF& box, const QColor& a, const QColor& b, bool subject,
                 const QString& caption)
{
    // The lowest 30 pixels of the box are kept for the caption: its strip is 28 high, which leaves
    // 2 between the photo and the words.
    const QRectF photo(box.left(), box.top(), box.width(), box.height() - 30);
    QLinearGradient fill(photo.topLeft(), photo.bottomRight());
    fill.setColorAt(0, a);
    fill.setColorAt(1, b);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(photo, 8, 8);
    if (subject) {
        // The subject takes the middle 40 percent of the width and 65 percent of the height; the
        // orange frame is then 8 pixels larger on each side.
        const QRectF thing = photo.adjusted(photo.width() * 0.3, photo.height() * 0.2,
                                            -photo.width() * 0.3, -photo.height() * 0.15);
        p.setBrush(QColor(255, 255, 255, 170));
        p.drawEllipse(thing);
        // The frame must be drawn without a brush, or it would paint over the ellipse it
        // surrounds.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 128, 0), 3));
        p.drawRoundedRect(thing.adjusted(-8, -8, 8, 8), 8, 8);
    } else {
        p.setPen(QPen(QColor(255, 255, 255, 150), 4));
        // Three strokes stand at the quarters of the height, each rising 20 pixels to the right.
        // In a card cell the photo is 158.5 high, so the first one ends about 20 below the top and
        // stays inside.
        for (int i = 1; i < 4; ++i)
            p.drawLine(QPointF(photo.left() + 10, photo.top() + photo.height() * i / 4.0),
                       QPointF(photo.right() - 10, photo.top() + photo.height() * i / 4.0 - 20));
    }
    words(p, QRectF(box.left(), box.bottom() - 28, box.width(), 28), caption, 20, QColor(60, 60, 60));
}

// The wizard's explanation card: a white card under a coloured tab with a
// title, holding four captioned examples in a two-by-two grid.
QImage exampleCard(int width, const QColor& tab, const QString& title, bool subject,
                   const QStringList& captions)
{
    const int height = 487;
    QImage image = canvas(width, height);
    QPainter p(&image);
    smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The card starts 30 pixels down and the tab is 64 high from the top, so the tab overlaps the
    // card's upper edge. It has to be painted after the card for that.
    p.drawRoundedRect(QRectF(0, 30, width, height - 30), 26, 26);
    p.setBrush(tab);
    p.drawRoundedRect(QRectF(width * 0.2, 0, width * 0.6, 64), 22, 22);
    words(p, QRectF(width * 0.2, 0, width * 0.6, 64), title, 30, Qt::white);
    const QColor shades[4][2] = {{QColor(250, 170, 190), QColor(200, 90, 140)},
                                 {QColor(250, 220, 170), QColor(200, 140, 80)},
                                 {QColor(160, 210, 250), QColor(70, 120, 200)},
                                 {QColor(170, 230, 190), QColor(60, 150, 110)}};
    // The 60 is a margin of 20 on both sides and 20 between the columns. A width of 508 gives
    // cells of 224, at x = 20 and 264, the second ending at 488.
    const qreal cellW = (width - 60) / 2.0;
    const qreal cellH = (height - 110) / 2.0;
    for (int i = 0; i < 4; ++i) {
        // i % 2 is the column and i / 2, a whole-number division, the row. The rows start at 86
        // and 286.5 with cells of 188.5, so the lower one ends at 475, inside the 487.
        const QRectF cell(20 + (i % 2) * (cellW + 20), 86 + (i / 2) * (cellH + 12), cellW, cellH);
        // value() gives an empty string when there are fewer than four captions, so a short list
        // leaves a tile without words instead of reading past the end.
        exampleTile(p, cell, shades[i][0], shades[i][1], subject, captions.value(i));
    }
    return image;
}

// A subject-category icon of the add-folder wizard: the category's first
// character, white on a rounded tile of its own hue.
QImage categoryIcon(int index, const QString& glyph)
{
    QImage image = canvas(64);
    QPainter p(&image);
    smooth(p);
    p.setPen(Qt::NoPen);
    // The 17 is the number of entries in kCategories and must follow it: an index of 17 would get
    // the hue of index 0 again. The remainder keeps the hue below 360, as fromHsv() needs; index 5
    // gives 105 + 270 = 375, so 15.
    p.setBrush(QColor::fromHsv((index * 360 / 17 + 270) % 360, 150, 215));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    words(p, QRectF(2, 2, 60, 60), glyph, 30, Qt::white);
    return image;
}

// --- line icons --------------------------------------------------------------

using Stroke = std::function<void(QPainter&)>;

// A line icon on a 16 x 16 grid, scaled to `side` pixels.
QImage lineIcon(int side, const Stroke& stroke, const QColor& colour = kLine, qreal width = 1.4)
{
    QImage image = canvas(side);
    QPainter p(&image);
    smooth(p);
    // The scale applies to the pen too, so a width of 1.4 comes out as 1.75 pixels in a 20-pixel
    // icon and about 0.9 in a 10-pixel one. Strokes therefore use grid units from 0 to 16 whatever
    // the side.
    p.scale(side / 16.0, side / 16.0);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    stroke(p);
    return image;
}

// Draws an outline of sixteen points, 22.5 degrees apart, whose radius switches between `outer`
// and `inner`, which makes eight pointed teeth. The caller's pen and brush are used; the hub stays
// hollow because lineIcon() sets no brush.
void gear(QPainter& p, const QPointF& c, qreal outer, qreal inner)
{
    QPainterPath path;
    for (int i = 0; i < 16; ++i) {
        const qreal angle = i * M_PI / 8.0;
        const qreal r = (i % 2 == 0) ? outer : inner;
        const QPointF point(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    // Closing the path joins the last point to the first with a proper corner, where two loose
    // line ends would meet otherwise.
    path.closeSubpath();
    p.drawPath(path);
    p.drawEllipse(c, inner * 0.45, inner * 0.45);
}

// `name` is the file's name without its suffix, `side` the written size in pixels. `stroke` draws
// on the 16-unit grid and not in pixels, so changing `side` needs no new coordinates.
struct Icon {
    const char* name;
    int side;
    Stroke stroke;
};

// drawBundle() writes one PNG for each entry, so a name used twice would overwrite the earlier
// picture.
const Icon kIcons[] = {
    {"cil-magnifying-glass", 16, [](QPainter& p) {
         p.drawEllipse(QPointF(6.5, 6.5), 4.5, 4.5);
         p.drawLine(QPointF(10, 10), QPointF(14.5, 14.5));
     }},
    {"cil-satelite", 16, [](QPainter& p) {
         p.drawRect(QRectF(6, 6, 4, 4));
         p.drawRect(QRectF(1.5, 2, 3.5, 5));
         p.drawRect(QRectF(11, 9, 3.5, 5));
         p.drawLine(QPointF(5, 5), QPointF(6.5, 6.5));
         p.drawLine(QPointF(9.5, 9.5), QPointF(11, 11));
         // A quarter circle from three o'clock up to twelve, so only the upper right of the box is
         // touched.
         p.drawArc(QRectF(9, 1, 6, 6), 0, 90 * 16);
     }},
    {"cil-briefcase", 16, [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9.5), 1.5, 1.5);
         p.drawRect(QRectF(5.5, 2, 5, 2.5));
         p.drawLine(QPointF(1.5, 8.5), QPointF(14.5, 8.5));
     }},
    {"cil-camera", 16, [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
         p.drawLine(QPointF(5.5, 4.5), QPointF(6.5, 2.5));
         p.drawLine(QPointF(6.5, 2.5), QPointF(9.5, 2.5));
         p.drawLine(QPointF(9.5, 2.5), QPointF(10.5, 4.5));
         p.drawEllipse(QPointF(8, 9), 2.8, 2.8);
     }},
    {"cil-people", 16, [](QPainter& p) {
         p.drawEllipse(QPointF(6, 5), 2.3, 2.3);
         // Half circles from 0 to 180 degrees draw just the upper half of their box: these
         // shoulders end at y = 13, though the box goes down to 17.
         p.drawArc(QRectF(1.5, 9, 9, 8), 0, 180 * 16);
         p.drawEllipse(QPointF(11.5, 5.5), 1.8, 1.8);
         p.drawArc(QRectF(9, 9.5, 6, 6), 0, 180 * 16);
     }},
    {"cil-chart", 16, [](QPainter& p) {
         p.drawLine(QPointF(1.5, 14.5), QPointF(14.5, 14.5));
         p.drawRect(QRectF(2.5, 9, 2.5, 5.5));
         p.drawRect(QRectF(6.75, 5, 2.5, 9.5));
         p.drawRect(QRectF(11, 2, 2.5, 12.5));
     }},
    {"cil-lightbulb", 16, [](QPainter& p) {
         // Starting at -40 and turning 260 degrees ends at 220, which leaves the lowest 100
         // degrees open for the lines of the socket.
         p.drawArc(QRectF(3, 1, 10, 10), -40 * 16, 260 * 16);
         p.drawLine(QPointF(6, 10.5), QPointF(6, 12.5));
         p.drawLine(QPointF(10, 10.5), QPointF(10, 12.5));
         p.drawLine(QPointF(6, 12.5), QPointF(10, 12.5));
         p.drawLine(QPointF(6.5, 14.5), QPointF(9.5, 14.5));
     }},
    {"cil-headphones", 16, [](QPainter& p) {
         p.drawArc(QRectF(2, 2, 12, 12), 0, 180 * 16);
         p.drawLine(QPointF(2, 8), QPointF(2, 12));
         p.drawLine(QPointF(14, 8), QPointF(14, 12));
         p.drawRoundedRect(QRectF(2, 9, 3, 5), 1, 1);
         p.drawRoundedRect(QRectF(11, 9, 3, 5), 1, 1);
     }},
    {"cil-envelope-closed", 16, [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 1, 1);
         p.drawLine(QPointF(1.5, 3.5), QPointF(8, 9));
         p.drawLine(QPointF(8, 9), QPointF(14.5, 3.5));
     }},
    {"cil-arrow-circle-top", 16, [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.drawLine(QPointF(8, 11.5), QPointF(8, 4.5));
         p.drawLine(QPointF(5, 7.5), QPointF(8, 4.5));
         p.drawLine(QPointF(11, 7.5), QPointF(8, 4.5));
     }},
    {"cil-settings", 16, [](QPainter& p) { gear(p, QPointF(8, 8), 6.8, 4.8); }},
    {"cil-arrow-bottom", 16, [](QPainter& p) {
         p.drawLine(QPointF(8, 2), QPointF(8, 14));
         p.drawLine(QPointF(3.5, 9.5), QPointF(8, 14));
         p.drawLine(QPointF(12.5, 9.5), QPointF(8, 14));
     }},
    {"cil-arrow-top2", 16, [](QPainter& p) {
         p.drawLine(QPointF(3.5, 10.5), QPointF(8, 5.5));
         p.drawLine(QPointF(12.5, 10.5), QPointF(8, 5.5));
     }},
    {"cil-check-alt", 16, [](QPainter& p) {
         p.drawLine(QPointF(2.5, 8.5), QPointF(6.5, 12.5));
         p.drawLine(QPointF(6.5, 12.5), QPointF(13.5, 3.5));
     }},
    {"cil-folder", 16, [](QPainter& p) {
         QPainterPath path;
         path.moveTo(1.5, 3);
         path.lineTo(6, 3);
         path.lineTo(7.5, 4.5);
         path.lineTo(14.5, 4.5);
         path.lineTo(14.5, 13.5);
         path.lineTo(1.5, 13.5);
         path.closeSubpath();
         p.drawPath(path);
     }},
    {"cil-x-circle", 16, [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
         p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
     }},
    {"cil-image-plus", 16, [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 4, 10, 10), 1, 1);
         p.drawPolyline(QPolygonF({QPointF(2, 12.5), QPointF(5, 9), QPointF(7, 11), QPointF(8.5, 9.5),
                                   QPointF(11, 12.5)}));
         p.drawLine(QPointF(13, 0.8), QPointF(13, 5.8));
         p.drawLine(QPointF(10.5, 3.3), QPointF(15.5, 3.3));
     }},
    {"cil-hand-point-up", 16, [](QPainter& p) {
         QPainterPath hand;
         hand.moveTo(6, 9);
         hand.lineTo(6, 2.5);
         // The arc runs clockwise, as its sweep is negative: from the left of the box over the top
         // to the right, which rounds the fingertip. arcTo() also joins the current point to the
         // arc's start by a line.
         hand.arcTo(QRectF(6, 1, 2.5, 2.5), 180, -180);
         hand.lineTo(8.5, 7.5);
         hand.lineTo(13, 8.5);
         hand.lineTo(13, 12);
         hand.lineTo(11, 15);
         hand.lineTo(6.5, 15);
         hand.lineTo(3.5, 10.5);
         hand.lineTo(4.5, 9.5);
         hand.closeSubpath();
         p.drawPath(hand);
     }},
    {"cil-size-grip", 10, [](QPainter& p) {
         // The coordinates are still on the 16 grid although the icon is 10 pixels wide: 14 lands
         // at 8.75.
         p.drawLine(QPointF(14, 4), QPointF(4, 14));
         p.drawLine(QPointF(14, 9), QPointF(9, 14));
     }},
    // Window buttons, on the 16 grid of a 20-pixel icon.
    {"icon_maximize", 20, [](QPainter& p) { p.drawRect(QRectF(3.5, 3.5, 9, 9)); }},
    {"icon_restore", 20, [](QPainter& p) {
         p.drawRect(QRectF(3, 6, 7, 7));
         // The rear window is an open line from (6, 6) round to (10, 10). The two sides that the
         // front window would hide are left out, as nothing is filled to cover them.
         p.drawPolyline(QPolygonF({QPointF(6, 6), QPointF(6, 3), QPointF(13, 3), QPointF(13, 10),
                                   QPointF(10, 10)}));
     }},
    {"icon_minimize", 20, [](QPainter& p) { p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8)); }},
    {"icon_menu", 20, [](QPainter& p) {
         p.drawLine(QPointF(3, 4.5), QPointF(13, 4.5));
         p.drawLine(QPointF(3, 8), QPointF(13, 8));
         p.drawLine(QPointF(3, 11.5), QPointF(13, 11.5));
     }},
    {"icon_settings", 20, [](QPainter& p) { gear(p, QPointF(8, 8), 5.8, 4.0); }},
    {"tips", 13, [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.drawLine(QPointF(8, 7), QPointF(8, 11.5));
         // A single point takes the shape of the pen's round cap, so this is a dot as wide as the
         // stroke.
         p.drawPoint(QPointF(8, 4.5));
     }},
};

// The close cross: white, 11 x 11.
QImage closeIcon()
{
    QImage image = canvas(11);
    QPainter p(&image);
    smooth(p);
    p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap));
    // These are real pixels, not the 16 grid. The ends stay 1 pixel off the border so that the
    // round caps, 0.75 in radius, are not cut.
    p.drawLine(QPointF(1, 1), QPointF(10, 10));
    p.drawLine(QPointF(10, 1), QPointF(1, 10));
    return image;
}

// This one is stored as SVG text and not drawn, so it needs no painter and stays sharp at any
// size.
const char kAcceptSvg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
    "<path d=\"M3 8.5l3.2 3.2L13 4.8\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1.6\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>\n";

// --- writing -----------------------------------------------------------------

bool save(const QImage& image, const QString& path, const char* format = "PNG")
{
    // The format is passed on its own and does not come from the suffix, so the two must agree at
    // each call. The writer makes no folders; they have to exist before.
    QImageWriter writer(path, format);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
    return false;
}

bool saveText(const QByteArray& text, const QString& path)
{
    QFile file(path);
    // Comparing the count treats a short write as a failure, as well as the -1 of an error. The
    // file is opened without text mode, so line ends are written as they stand.
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size())
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

bool drawStatus(const QString& out)
{
    // The chain stops at the first picture that fails, and save() has then printed why. Files
    // written before stay in place. The folder images/images must exist already, which main() sees
    // to.
    return save(broken(), out + QStringLiteral("/images/broken.png"))
           && save(wait(), out + QStringLiteral("/images/wait.png"))
           && save(update(), out + QStringLiteral("/images/update.png"))
           && save(logo(), out + QStringLiteral("/images/images/logo.png"));
}

bool drawCategoryIcons(const QString& cards)
{
    // Each pair is the file name and the character on the tile. The characters are UTF-8 and need
    // fromUtf8(), while the names are plain ASCII. The position sets the hue, so a new entry in
    // the middle recolours those after it.
    static const char* const kCategories[][2] = {
        {"zhubao", "珠"}, {"fuzhuang", "服"}, {"xiezi", "鞋"}, {"xiangbao", "包"}, {"jiaju", "家"},
        {"wanju", "玩"}, {"shangyi", "衣"}, {"kuzi", "裤"}, {"qunzi", "裙"}, {"neiyi", "内"},
        {"huazhuangpin", "妆"}, {"pingzi", "瓶"}, {"shumadianqi", "数"}, {"peishi", "饰"},
        {"shoujike", "壳"}, {"dengju", "灯"}, {"other", "其"}};
    int index = 0;
    for (const auto& category : kCategories) {
        if (!save(categoryIcon(index++, QString::fromUtf8(category[1])),
                  cards + QLatin1String(category[0]) + QStringLiteral(".png")))
            return false;
    }
    return true;
}

bool drawBundle(const QString& out)
{
    const QString icons = out + QStringLiteral("/images/icons/");
    const QString pictures = out + QStringLiteral("/images/images/");
    const QString cards = out + QStringLiteral("/images/dianshangicon/");
    // mkpath() also succeeds for a folder that is there already. `pictures` is not made here
    // because main() creates it before either run.
    if (!QDir().mkpath(icons) || !QDir().mkpath(cards))
        return false;
    for (const Icon& icon : kIcons) {
        if (!save(lineIcon(icon.side, icon.stroke), icons + QLatin1String(icon.name) + QStringLiteral(".png")))
            return false;
    }
    // 229 x 222 brought to 80 wide would be 77.6 high, so the fixed 77 barely distorts it. The
    // conversion turns premultiplied colours back into plain ones before the ICO writer gets them.
    const QImage windowIcon = logo().scaled(80, 77, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                  .convertToFormat(QImage::Format_ARGB32);
    return save(closeIcon(), icons + QStringLiteral("icon_close.png"))
           && saveText(QByteArray(kAcceptSvg), icons + QStringLiteral("Accept_white.svg"))
           && save(splash(), out + QStringLiteral("/images/start.png"))
           && save(windowIcon, pictures + QStringLiteral("icon.ico"), "ICO")
           && save(logoWide(), pictures + QStringLiteral("logo2.png"))
           && save(logo().scaled(40, 39, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                   pictures + QStringLiteral("logo_small.png"))
           && save(slogan(), pictures + QStringLiteral("start_1.png"))
           && save(buttonFace(1159, 309, QStringLiteral("添加图片文件夹，开始使用")),
                   pictures + QStringLiteral("start2.png"))
           && save(folderPicture(), pictures + QStringLiteral("folder.png"))
           && save(exampleCard(508, QColor(255, 128, 0), QStringLiteral("有主体的图片"), true,
                               {QStringLiteral("服装"), QStringLiteral("珠宝"), QStringLiteral("家具"),
                                QStringLiteral("五金、物品、特定形状等")}),
                   cards + QStringLiteral("image.png"))
           && save(exampleCard(512, QColor(40, 170, 90), QStringLiteral("无主体的图片"), false,
                               {QStringLiteral("印花"), QStringLiteral("风景"), QStringLiteral("插画"),
                                QStringLiteral("风格")}),
                   cards + QStringLiteral("image2.png"))
           && save(buttonFace(1572, 345, QStringLiteral("点击开始识别图片")),
                   cards + QStringLiteral("start_button.png"))
           && drawCategoryIcons(cards);
}

// The desktop's icon of the program (hicolor theme): the logo's mark on a
// square canvas, drawn at each size rather than scaled.
bool drawDesktopIcons(const QString& out)
{
    for (const int side : {48, 64, 128, 256}) {
        // arg() replaces both places of %1 at once, so 48 gives /48x48/apps.
        const QString folder = out + QStringLiteral("/%1x%1/apps").arg(side);
        if (!QDir().mkpath(folder))
            return false;
        QImage image = canvas(side);
        QPainter p(&image);
        smooth(p);
        drawMark(p, QRectF(0, 0, side, side));
        // The painter would otherwise still be active on the image while it is saved, as it lives
        // until the end of the loop's body.
        p.end();
        if (!save(image, folder + QStringLiteral("/oriventa.png")))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The exit code is 2 for a wrong call, 1 when a folder or file could not be written and 0 when
    // the run is complete, so a build step can stop on it.
    const bool icons = argc == 3 && qstrcmp(argv[2], "icons") == 0;
    if (argc != 2 && !(argc == 3 && qstrcmp(argv[2], "all") == 0) && !icons) {
        std::fprintf(stderr, "usage: draw_images <output folder> [all|icons]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // This comes before the mkpath() below, so an icon run leaves no images folder behind.
    if (icons)
        return drawDesktopIcons(out) ? 0 : 1;
    if (!QDir().mkpath(out + QStringLiteral("/images/images")))
        return 1;
    // The short run returns before any GUI application exists; its pictures are plain shapes on a
    // QImage, which QPainter can draw without one.
    if (argc == 2)
        return drawStatus(out) ? 0 : 1;
    // Words need the font database, which needs a GUI application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is picked while this object is built, so the variable above must be set first.
    // The object has to outlive the drawing of words.
    QGuiApplication app(argc, argv);
    return drawStatus(out) && drawBundle(out) ? 0 : 1;
}
