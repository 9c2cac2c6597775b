#pragma once
// The folder of pictures and videos that the journeys put into the library,
// made once by the suite: pictures in several formats (one that only the
// outside converter reads), pictures with printed Chinese and English text,
// two short videos, and a few broken files.

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>

namespace acceptance {

struct TestLibrary {
    QString root;            // the folder the user adds
    QStringList pictures;    // every readable picture (absolute paths)
    QStringList videos;      // the two clips
    QStringList broken;      // files the library lists as failed
    QString red_picture;     // a picture mostly of kRed
    QString english_text;    // a picture reading kEnglishText
    QString chinese_text;    // a picture reading kChineseText
    QString converter_only;  // a picture only the outside converter reads
    QString turned_photo;    // a portrait photo stored on its side, turned upright by its Exif orientation
    QString scan_header_only; // a JPEG cut right after its scan header (one of `broken`)
    QStringList sub_folders; // names of the folders inside `root`
    QString error;           // why making it failed; empty when it stands
};

inline const QColor kRed(220, 30, 30);
inline const QString kEnglishText = QStringLiteral("Harbour Lights 2026");
inline const QString kChineseText = QStringLiteral("春天的花园");
// The turned photo upright: kTurnedTop over kTurnedBottom, kTurnedSize.
inline const QColor kTurnedTop(20, 40, 140);
inline const QColor kTurnedBottom(245, 150, 20);
inline const QSize kTurnedSize(240, 360);

// Makes the library under `folder` (created). Uses ffmpeg and ImageMagick.
TestLibrary make_test_library(const QString& folder);

} // namespace acceptance
