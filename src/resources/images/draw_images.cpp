// Draws the application's small status pictures and logo at build time:
// draw_images <output folder>. Shapes only (no text), so no font or display
// is needed.

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

QImage canvas(int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A red disc with a white diagonal crack: a picture that failed.
QImage broken()
{
    QImage image = canvas(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 53, 69));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(22, 22), QPointF(42, 42));
    p.drawLine(QPointF(42, 22), QPointF(22, 42));
    return image;
}

// An amber clock face: waiting to be indexed.
QImage wait()
{
    QImage image = canvas(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(245, 166, 35));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 32), QPointF(32, 15));
    p.drawLine(QPointF(32, 32), QPointF(45, 38));
    return image;
}

// A blue disc with a circular arrow: changed since indexing.
QImage update()
{
    QImage image = canvas(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 120, 212));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(18, 18, 28, 28), 60 * 16, 280 * 16);
    QPainterPath head;
    head.moveTo(40, 10);
    head.lineTo(48, 22);
    head.lineTo(34, 23);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(head);
    return image;
}

// The logo: a rounded square with a lens over a picture frame.
QImage logo()
{
    QImage image = canvas(256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 256, 256);
    gradient.setColorAt(0, QColor(110, 64, 255));
    gradient.setColorAt(1, QColor(0, 170, 255));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
    p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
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
    p.drawLine(QPointF(193, 185), QPointF(218, 210));
    return image;
}

bool save(const QImage& image, const QString& path)
{
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_images <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out + QStringLiteral("/images/images")))
        return 1;
    const bool ok = save(broken(), out + QStringLiteral("/images/broken.png"))
                    && save(wait(), out + QStringLiteral("/images/wait.png"))
                    && save(update(), out + QStringLiteral("/images/update.png"))
                    && save(logo(), out + QStringLiteral("/images/images/logo.png"));
    return ok ? 0 : 1;
}
