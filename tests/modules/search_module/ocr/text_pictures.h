#pragma once
// Text pictures rendered with Qt and the Noto CJK font, for the
// text-recognition tests and its benchmark. Needs a QGuiApplication.

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <vector>

namespace ocr_test {

struct TextPiece {
    QString text;
    QPointF top_left;
    int pixel_size = 32;
};

// Black text on white (or `background`), turned by 180° when `upside_down`.
QImage render_text(QSize size, const std::vector<TextPiece>& pieces, bool upside_down = false,
                   QColor background = Qt::white);

// A deep 8-bit RGB copy of `image`.
cv::Mat to_rgb_mat(const QImage& image);

struct TextCase {
    QString name;
    QImage picture;
    QStringList lines;  // expected, in reading order
};

// Clean prints of Chinese and English lines, one to three lines each.
std::vector<TextCase> clean_print_cases();

// A photograph-like picture of `size` (gradient, coloured shapes) with a
// white sign holding two lines of text whose height is `text_share` of the
// picture's height; `seed` varies colours and texts.
TextCase photo_case(QSize size, int seed, double text_share = 1.0 / 14);

// A varied set of photograph-like pictures up to 12 MP (landscape, portrait,
// small and large text, upside down), for accuracy runs on large pictures.
std::vector<TextCase> photo_cases();

}  // namespace ocr_test
