// The batch's records and vectors: one record per decoded picture or frame,
// one failure record per file the loader could not read.

#include "modules/search_module/pipeline/image_feature_detector.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/media/get_frame_at_time.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/search_module/pipeline/pipeline_util.h"

#ifdef ORIVENTA_HAVE_SEARCH_COLOR
#include "modules/search_module/color/search_color.h"
#endif

#include <QFileInfo>

using pipeline_detail::required;
using pipeline_detail::truthy;

namespace {

// A value that is not text is taken as its JSON form, so 7 becomes "7" and null becomes "null". A
// missing key throws from required().
QString text_entry(const Json& record, const char* key)
{
    const Json& value = required(record, key);
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Accepts 7 and "7" alike. A fraction, a boolean, null or a text such as "7a" throws, as does a
// missing key.
qint64 integer_entry(const Json& record, const char* key)
{
    const Json& value = required(record, key);
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_string()) {
        bool ok = false;
        const qint64 v = QString::fromStdString(value.get<std::string>()).toLongLong(&ok);
        if (ok)
            return v;
    }
    throw std::invalid_argument(std::string("recognition_param ") + key + " is not an integer");
}

// Whether any pixel the palette samples (every 100th, in row order) is
// usable: not near-white. Loader pictures carry no alpha.
bool has_palette_pixel(const QImage& picture)
{
    // The walk below assumes three bytes per pixel, so other formats are converted first.
    const QImage rgb = picture.format() == QImage::Format_RGB888 ? picture
                                                                 : picture.convertToFormat(QImage::Format_RGB888);
    // The pixel count is computed in 64 bits so that a very large picture cannot overflow an int.
    const qint64 w = rgb.width(), total = qint64(rgb.width()) * rgb.height();
    // Splits the running index into row and column: with a width of 640, index 700 is row 1,
    // column 60, byte offset 180. Each row is fetched separately because scan lines can be padded.
    // An empty picture has a total of 0, so the loop and its division by the width never run.
    for (qint64 i = 0; i < total; i += 100) {
        const uchar* p = rgb.constScanLine(int(i / w)) + (i % w) * 3;
        if (!(p[0] > 250 && p[1] > 250 && p[2] > 250))
            return true;
    }
    return false;
}

// Holds a palette with its matrix on success, an empty palette alone for a near-white picture, or
// an error text.
struct Palette {
    std::optional<std::vector<PaletteColor>> palette;
    std::optional<ColorMatrix> matrix;
    std::optional<QString> error;
};

// Never passes a std::exception on; the reason comes back in the error member instead. In a build
// without colour support the throw reaches the same handler, so near-white pictures still get an
// empty palette and others an error.
Palette picture_palette(const QImage& picture)
{
    Palette out;
    try {
#ifdef ORIVENTA_HAVE_SEARCH_COLOR
        // A view of the loader's RGB pixels: no copy of a large picture.
        auto [palette, matrix] = get_picture_color_matrix(picture_mat(picture));
        out.palette = std::vector<PaletteColor>(palette.begin(), palette.end());
        out.matrix = std::move(matrix);
#else
        throw std::runtime_error("colour palettes are not part of this build");
#endif
    } catch (const std::exception& e) {
        // A picture with nothing but near-white pixels simply has no palette.
        if (!picture.isNull() && !has_palette_pixel(picture)) {
            // Engaged but empty, with no error, so the record is not marked as failed. A null
            // picture does not come this way and keeps the error text.
            out.palette = std::vector<PaletteColor>();
            return out;
        }
        out.error = QStringLiteral("get_picture_color_matrix: ") + pipeline_detail::error_text(e);
    }
    return out;
}

QString key_text(int crop)
{
    return QString::number(crop);
}

}  // namespace

// Cuts the prefix by counting parts, not by comparing text: "C:/pics" has 2 parts, so
// "C:/pics/a/b.jpg" gives "a/b.jpg". The result is only meaningful for an image below folder_path
// with "/" as separator in both.
QString ImageFeatureDetector::get_file_split_path(const QString& folder_path, const QString& image_path)
{
    const QChar sep = QLatin1Char('/');
    const qsizetype n = folder_path.split(sep).size();
    const QStringList parts = image_path.split(sep);
    return parts.mid(n).join(sep);
}

// Builds records for the decoded pictures first and for the loader's errors after them. A missing
// or unusable job entry throws before any id is drawn.
ImageInfoFeatures ImageFeatureDetector::assemble_feature_data(FeatureTriple& features,
                                                              const FeatureTriple& features_face,
                                                              const BatchData& batch_data,
                                                              const Json& recognition_param)
{
    const QStringList& img_paths = batch_data.img_paths;
    const QList<QImage>& batch = batch_data.batch;
    const QString& file_type = batch_data.file_type;
    const std::optional<QList<double>>& frame_seconds = batch_data.frame_seconds;

    const QString thumbnail_folder = text_entry(recognition_param, "thumbnail_folder");
    const QString folder_path = text_entry(recognition_param, "folder_path");
    const qint64 folder_id = integer_entry(recognition_param, "folder_id");
    const QString scan_or_in = text_entry(recognition_param, "scan_or_in");
    const bool is_color = truthy(required(recognition_param, "is_color"));
    const bool is_ocr = truthy(required(recognition_param, "is_ocr"));

    // Paths, pictures and the per-index maps share one index, so batch[idx] in the loop below
    // relies on equal lengths.
    if (batch.size() != img_paths.size())
        throw std::invalid_argument("the batch holds " + std::to_string(batch.size()) + " pictures for "
                                    + std::to_string(img_paths.size()) + " paths");

    std::vector<int> del_keys;
    // Moves the vectors out of the caller's object, which must not count on features.temp_feature
    // afterwards. The face vectors are only read.
    FeatureDict temp_feature = std::move(features.temp_feature);
    const FeatureDict& face_feature = features_face.temp_feature;
    std::optional<qint64> width, height;

    // For a video the duplicates are removed once for the whole batch, before any record is built.
    // The size is also found once and then shared by all its frames; it stays null if no picture
    // is available.
    if (file_type == QStringLiteral("video") && !img_paths.isEmpty()) {
        auto [pruned, dropped] = del_duplicate_feature(temp_feature);
        temp_feature = std::move(pruned);
        del_keys = std::move(dropped);
        QImage first = get_frame_at_time(img_paths.first(), 0.0);
        // A video whose first frame cannot be read again still has the
        // frames of this batch: their size serves instead.
        if (first.isNull() && !batch.isEmpty())
            first = batch.first();
        if (!first.isNull()) {
            width = first.width();
            height = first.height();
        }
    }

    ImageInfoFeatures out;
    for (int idx = 0; idx < img_paths.size(); ++idx) {
        const QString& path = img_paths[idx];
        const qint64 uid = id_worker.get_id();
        if (file_type == QStringLiteral("image")) {
            // The size is read for each path, not taken from the decoded picture, and replaces the
            // values left by the previous turn of the loop.
            const auto [w, h] = get_image_size(path);
            width = w;
            height = h;
        }
        // A dropped frame still gets an id and a record, with del_key 1. It skips the palette and
        // text recognition, so those members stay null.
        const bool dropped = std::find(del_keys.begin(), del_keys.end(), idx) != del_keys.end();

        ImageInfoRecord r;
        r.file_id = uid;
        r.file_name = QFileInfo(path).fileName();
        r.file_path = path;
        r.folder_id = folder_id;
        r.folder_path = folder_path;
        r.file_path_split = get_file_split_path(folder_path, path);
        r.file_type = file_type;

        // The first reason found is kept, in the order analysis, detection, face detection,
        // palette. Each later source is used only while file_info is empty.
        if (auto it = features.error_messages.find(idx); it != features.error_messages.end() && it->second)
            r.file_info = it->second;
        if (auto it = features.detect_errors.find(idx); it != features.detect_errors.end() && !r.file_info)
            r.file_info = it->second;
        if (auto it = features_face.detect_errors.find(idx); it != features_face.detect_errors.end() && !r.file_info)
            r.file_info = it->second;

        if (!dropped) {
            if (is_color) {
                Palette colours = picture_palette(batch[idx]);
                r.palette = std::move(colours.palette);
                r.color_lab_matrix = std::move(colours.matrix);
                if (colours.error && !r.file_info)
                    r.file_info = colours.error;
            }
            if (is_ocr) {
                // A recognition error goes to its own member and does not touch file_info, so it
                // leaves status at 0.
                QString ocr_error;
                r.ocr_results = get_ocr(batch[idx], &ocr_error);
                if (!ocr_error.isEmpty())
                    r.ocr_error_messages = ocr_error;
            }
        }
        // Has to follow the palette step, which may still set file_info. An engaged but empty text
        // counts as no failure.
        r.status = r.file_info && !r.file_info->isEmpty() ? 1 : 0;
        // Video frames carry no picture, so the encoder writes null for them and attaches nothing.
        if (file_type == QStringLiteral("image"))
            r.img_copy = batch[idx];
        if (auto it = features.coords.find(idx); it != features.coords.end())
            r.coord = it->second;
        r.thumbnail_folder = thumbnail_folder;
        r.scan_or_in = scan_or_in;
        // An absent or empty list means the pictures have no time. A list that is shorter than the
        // batch throws rather than leaving some frames without a second.
        if (frame_seconds && !frame_seconds->isEmpty()) {
            if (idx >= frame_seconds->size())
                throw std::out_of_range("frame_seconds holds no second for frame " + std::to_string(idx));
            r.frame_second = frame_seconds->at(idx);
        }
        r.del_key = dropped ? 1 : 0;
        r.width = width;
        r.height = height;
        out.images_info.push_back(std::move(r));

        // A record without picture or face vectors gets no entry in image_features, so code that
        // looks up a file id there must expect it to be missing.
        const auto picture_it = temp_feature.find(idx);
        const auto face_it = face_feature.find(idx);
        const bool has_picture = picture_it != temp_feature.end() && !picture_it->second.empty();
        const bool has_face = face_it != face_feature.end() && !face_it->second.empty();
        // Two crops and one face give "0", "1", "face_0". The prefix keeps face keys apart from
        // crop keys, which also count from 0.
        if (has_picture) {
            SubKeyVectors vectors;
            for (const auto& [crop, vec] : picture_it->second)
                vectors.emplace_back(key_text(crop), vec);
            if (has_face)
                for (const auto& [crop, vec] : face_it->second)
                    vectors.emplace_back(QStringLiteral("face_") + key_text(crop), vec);
            out.image_features.emplace(uid, std::move(vectors));
        } else if (has_face) {
            SubKeyVectors vectors;
            for (const auto& [crop, vec] : face_it->second)
                vectors.emplace_back(key_text(crop), vec);
            out.image_features.emplace(uid, std::move(vectors));
        }
    }

    QString errors_line = QStringLiteral("assemble_feature_data errors {");
    for (qsizetype k = 0; k < batch_data.errors.size(); ++k) {
        if (k)
            errors_line += QStringLiteral(", ");
        errors_line += QLatin1Char('\'') + batch_data.errors[k].first + QStringLiteral("': '")
                       + batch_data.errors[k].second + QLatin1Char('\'');
    }
    oriventa::console_line(errors_line + QLatin1Char('}'));

    // Failure records draw their ids last, so they follow the decoded ones in both list and id
    // order. They have no vectors, and width and height stay null even if the loop above left
    // values in the local variables.
    for (const auto& [path, text] : batch_data.errors) {
        ImageInfoRecord r;
        r.file_id = id_worker.get_id();
        r.file_name = QFileInfo(path).fileName();
        r.file_path = path;
        r.folder_id = folder_id;
        r.folder_path = folder_path;
        r.file_path_split = get_file_split_path(folder_path, path);
        r.file_type = file_type;
        r.file_info = text;
        // Set outright, without looking at the text, so a file that could not be read counts as
        // failed even with an empty reason.
        r.status = 1;
        r.thumbnail_folder = thumbnail_folder;
        r.scan_or_in = scan_or_in;
        // An empty list rather than the default null, which is what a record has when text
        // recognition was not run.
        r.ocr_results = Json::array();
        oriventa::console_line(QString::fromStdString(image_info_record_json(r).dump()));
        out.images_info.push_back(std::move(r));
    }
    oriventa::console_line(QStringLiteral("images_info %1").arg(out.images_info.size()));
    return out;
}
