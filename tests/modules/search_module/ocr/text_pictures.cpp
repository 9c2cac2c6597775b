/*
 * Draws the pictures that the recognition tests read, and pairs each with the lines it should
 * yield. render_text puts text pieces on a plain background, and clean_print_cases builds its
 * cases from it, taking the expected lines from the same pieces that are drawn. photo_case paints
 * a gradient, shapes and a sign, all derived from its arguments, so equal arguments describe the
 * same picture; photo_cases varies them. to_rgb_mat is the bridge from QImage to an OpenCV matrix
 * that owns its pixels.
 */
#include "text_pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace ocr_test {

QImage render_text(QSize size, const std::vector<TextPiece>& pieces, bool upside_down, QColor background)
{
    QImage image(size, QImage::Format_RGB888);
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    for (const auto& piece : pieces) {
        // Chosen by family name: where this font is not installed, Qt silently substitutes another
        // and the pictures look different.
        QFont font(QStringLiteral("Noto Sans CJK SC"));
        font.setPixelSize(piece.pixel_size);
        painter.setFont(font);
        // The rectangle runs from the piece's position to the right edge and is 1.6 times the text
        // size high, 64 pixels for size 40. The position is the rectangle's corner, so the ink
        // begins somewhat lower.
        painter.drawText(QRectF(piece.top_left, QSizeF(size.width() - piece.top_left.x(), piece.pixel_size * 1.6)),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, piece.text);
    }
    // Painting must be finished before the image is turned or returned.
    painter.end();
    if (upside_down)
        image = image.transformed(QTransform().rotate(180));
    return image;
}

cv::Mat to_rgb_mat(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // The matrix first only borrows the pixels of the local image, so it must be cloned before
    // that image goes away. The row length is passed because QImage pads rows to 4 bytes: 30 RGB
    // pixels take 90 bytes, but a row takes 92.
    return cv::Mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                   size_t(rgb.bytesPerLine()))
        .clone();
}

std::vector<TextCase> clean_print_cases()
{
    struct Spec {
        const char* name;
        QSize size;
        std::vector<TextPiece> pieces;
    };
    // Proportions like a photo of a page or a screen: the detector scales the
    // shorter side to 736 px, so very flat pictures would be read at
    // unusually large text sizes.
    const Spec specs[] = {
        {"english", {560, 320}, {{QStringLiteral("Hello World 2024"), {40, 130}, 40}}},
        {"chinese", {560, 320}, {{QStringLiteral("今天天气很好"), {40, 130}, 40}}},
        {"mixed", {560, 320}, {{QStringLiteral("发票号码12345678"), {40, 130}, 36}}},
        {"two_lines", {560, 320},
         {{QStringLiteral("第一行文字"), {40, 70}, 40}, {QStringLiteral("Second line"), {40, 190}, 40}}},
        {"three_lines", {600, 420},
         {{QStringLiteral("Invoice Total"), {40, 60}, 36},
          {QStringLiteral("金额合计"), {40, 180}, 36},
          {QStringLiteral("Thank you"), {40, 300}, 36}}},
        {"small_print", {480, 320}, {{QStringLiteral("Small text here"), {30, 140}, 28}}},
        {"large_print", {640, 360}, {{QStringLiteral("大字标题"), {60, 110}, 100}}},
        {"numbers", {560, 320}, {{QStringLiteral("2023-05-14 09:30"), {40, 130}, 40}}},
        {"sentence", {720, 400}, {{QStringLiteral("The quick brown fox jumps"), {40, 170}, 40}}},
        {"chinese_sentence", {720, 400}, {{QStringLiteral("我们一起去公园散步吧"), {40, 170}, 40}}},
    };
    std::vector<TextCase> out;
    for (const auto& s : specs) {
        TextCase c{QString::fromLatin1(s.name), render_text(s.size, s.pieces), {}};
        // Pieces must be listed from top to bottom, since their order becomes the expected reading
        // order.
        for (const auto& p : s.pieces)
            c.lines << p.text;
        out.push_back(std::move(c));
    }
    return out;
}

TextCase photo_case(QSize size, int seed, double text_share)
{
    const int w = size.width(), h = size.height();
    QImage img(size, QImage::Format_RGB888);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, h);
    // Hues are wrapped to stay below 360: seed 12 gives 444, which becomes 84.
    g.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 60, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 90, 120));
    p.fillRect(img.rect(), g);
    for (int k = 0; k < 6; ++k) {
        p.setBrush(QColor::fromHsv((seed * 53 + k * 61) % 360, 180, 200));
        p.setPen(Qt::NoPen);
        // The shapes begin at half the height or lower. A sign with text share 1/12 ends at 5/12
        // of the height, so they do not touch it.
        p.drawEllipse(QRect(w / 8 * (k + 1) - w / 16, h / 2 + (k % 2) * h / 6, w / 7, h / 5));
    }
    static const char* const kFirst[] = {"Oriventa 图片搜索", "营业时间 09:00-18:00", "Fresh Coffee 咖啡",
                                         "出口 EXIT", "Parking 停车场"};
    static const char* const kSecond[] = {"Invoice 2026-12-%1 合计 %2 元", "Room %2 第%1层", "Table %1 Total %2 yuan",
                                          "订单号 %2%1", "Platform %1 站台"};
    // The seed must not be negative, because it picks array entries. The first text changes with
    // every seed, the second pattern with every fifth.
    const QString first = QString::fromUtf8(kFirst[seed % 5]);
    // The first arg() fills %1 and the second %2, wherever they stand in the pattern. Seed 12
    // picks the third pattern and gives "Table 13 Total 1579 yuan".
    const QString second = QString::fromUtf8(kSecond[(seed / 5) % 5]).arg(seed % 28 + 1).arg(seed * 131 + 7);
    // Never below 8 pixels: a height of 60 with a share of 1/14 would give 4 and is raised to 8.
    const int line = std::max(8, int(h * text_share));
    p.setPen(Qt::black);
    p.setBrush(Qt::white);
    // Four text heights tall, so each of the two lines is centred in a half of two text heights.
    const QRect sign(w / 10, h / 12, w * 8 / 10, line * 4);
    p.drawRect(sign);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(line);
    p.setFont(font);
    p.drawText(QRect(sign.x(), sign.y(), sign.width(), sign.height() / 2), Qt::AlignCenter, first);
    p.drawText(QRect(sign.x(), sign.y() + sign.height() / 2, sign.width(), sign.height() / 2), Qt::AlignCenter,
               second);
    p.end();
    return {QStringLiteral("photo_%1x%2_%3").arg(w).arg(h).arg(seed), img, {first, second}};
}

std::vector<TextCase> photo_cases()
{
    std::vector<TextCase> out;
    const double shares[] = {1.0 / 30, 1.0 / 40, 1.0 / 24, 1.0 / 50, 1.0 / 34, 1.0 / 14};
    // The seed also indexes shares, so the loop bound and the array length must change together.
    for (int seed = 0; seed < 6; ++seed)
        out.push_back(photo_case({4000, 3000}, seed, shares[seed]));
    out.push_back(photo_case({3000, 4000}, 6, 1.0 / 36));
    out.push_back(photo_case({3000, 4000}, 7, 1.0 / 28));
    out.push_back(photo_case({4000, 3000}, 8, 1.0 / 44));
    out.push_back(photo_case({1600, 1200}, 9, 1.0 / 20));
    out.push_back(photo_case({2048, 1536}, 10, 1.0 / 24));
    out.push_back(photo_case({1280, 720}, 11, 1.0 / 12));
    TextCase turned = photo_case({4000, 3000}, 12, 1.0 / 30);
    turned.picture = turned.picture.transformed(QTransform().rotate(180));
    turned.name += QStringLiteral("_upside_down");
    // Turning the whole picture puts the second line on top, so the expected reading order is
    // reversed as well.
    std::reverse(turned.lines.begin(), turned.lines.end());
    out.push_back(std::move(turned));
    return out;
}

}  // namespace ocr_test
