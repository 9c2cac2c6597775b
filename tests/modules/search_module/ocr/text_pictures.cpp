#include "text_pictures.h"

#include <QFont>
#include <QPainter>

namespace ocr_test {

QImage render_text(QSize size, const std::vector<TextPiece>& pieces, bool upside_down, QColor background)
{
    QImage image(size, QImage::Format_RGB888);
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    for (const auto& piece : pieces) {
        QFont font(QStringLiteral("Noto Sans CJK SC"));
        font.setPixelSize(piece.pixel_size);
        painter.setFont(font);
        painter.drawText(QRectF(piece.top_left, QSizeF(size.width() - piece.top_left.x(), piece.pixel_size * 1.6)),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, piece.text);
    }
    painter.end();
    if (upside_down)
        image = image.transformed(QTransform().rotate(180));
    return image;
}

cv::Mat to_rgb_mat(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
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
        for (const auto& p : s.pieces)
            c.lines << p.text;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace ocr_test
