#pragma once
// The thumbnail record: a JSON object of nine members (update_time,
// file_info, file_size, resolution, file_name, coord, ocr_results,
// ocr_error_messages, palette) stored as the bare UTF-8 bytes of the Exif
// UserComment of each thumbnail JPEG, written in compact ASCII-only form.

#include "modules/settings/setting_manager.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVariant>

// The Exif block (APP1 payload, "Exif\0\0" + big-endian TIFF) carrying
// `record_bytes` as the Exif IFD's UserComment: 46 + N bytes.
QByteArray exif_block_with_comment(const QByteArray& record_bytes);

// The block without any comment: 20 bytes, an empty 0th IFD.
QByteArray empty_exif_block();

// The record of one analysed picture as the Exif block. `data` holds
// file_info and coord (required) and optionally file_path, palette, width,
// height, ocr_results and ocr_error_messages; `img_size` is the decoded
// picture's size, used only when neither width nor the file's header gives
// one. Recognised text that is no list of entries (the recogniser's failure
// text) is stored as null, and the failure text goes to ocr_error_messages
// unless the input gives one. A record too large for one APP1 segment loses
// recognised-text entries from the end until it fits. Never throws: any other
// failure is logged as "make_exif_dict <error>" and gives the empty block.
QByteArray make_exif_dict(QSize img_size, const Json& data);
QByteArray make_exif_dict(const QImage& img, const Json& data);

// The record read back from a thumbnail, or an empty object when the file is
// missing, no JPEG, carries no record or a record that is not a UTF-8 JSON
// object. Reads the marker segments only. Never throws, never logs.
Json get_exif_data(const QString& thumbnail_path);

// [[box, text, confidence], …] with every box coordinate and confidence as a
// float (numbers, booleans and numeric text convert). Throws
// std::invalid_argument for anything else, among them recognition error text.
Json convert_ocr_results_to_float(const Json& ocr_results);

// A JSON-ready copy: lists stay lists, map keys become text, numbers, text and
// booleans pass. Throws std::invalid_argument ("<value> Type <type> not
// serializable") for anything else, null included.
Json ensure_serializable(const QVariant& obj);
