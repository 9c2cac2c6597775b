// The JPEG marker walk, Exif reading, the thumbnail record reader and the item
// information built from it, and the direct JPEG decoders with their check of
// where the image data ends. The input is used twice: as a whole thumbnail
// file, and (after its first byte) as the record text carried by a valid
// thumbnail, so both the container and the record parsing get exercised.
#include "fuzz_support.h"
#include "modules/libs/core/item_info.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/libs/media/plain_jpeg.h"
#include "modules/settings/setting_change_value.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <stdexcept>

namespace {

QString g_folder;
QString g_picture;
QString g_thumbnail;
QByteArray g_plain_jpeg;

void write_file(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fuzz_support::invariant_broken("cannot write the scratch thumbnail");
    file.write(content);
}

void show(const Json& click)
{
    try {
        const auto [preview, info] = image_show_info_image(click);
        if (!info.is_object())
            fuzz_support::invariant_broken("item information is not an object");
        (void)info.dump(-1, ' ', true, Json::error_handler_t::replace);
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
        // Both are documented refusals that the caller catches.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString root = fuzz_support::scratch_folder();
    SettingChangeValueFactory::create_setting_change_value().set_value(
        "thumbnail_folder", (root + QStringLiteral("/thumbs")).toStdString());
    g_folder = root + QStringLiteral("/library");
    QDir().mkpath(g_folder);
    g_picture = g_folder + QStringLiteral("/picture.jpg");
    QImage picture(32, 24, QImage::Format_RGB888);
    picture.fill(Qt::darkCyan);
    picture.save(g_picture, "JPEG");
    QBuffer buffer(&g_plain_jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG");
    g_thumbnail = get_thumbnail_path(4, g_folder, g_picture);
    QDir().mkpath(QFileInfo(g_thumbnail).absolutePath());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz_support::bytes(data, size);
    const Json click = {{"folder_path", g_folder.toStdString()}, {"imagePath", g_picture.toStdString()},
                        {"folder_id", 4}, {"frame_second", nullptr}};

    const QByteArray payload = jpeg_exif_payload(input);
    (void)exif_user_comment(payload);
    write_file(g_thumbnail, input);
    (void)get_exif_data(g_thumbnail);
    (void)jpeg_data_ends_before_image(g_thumbnail);
    if (const auto plain = decode_plain_jpeg_rgb888(g_thumbnail, QSize(512, 512)); plain && plain->isNull())
        fuzz_support::invariant_broken("the plain decoder gave an empty picture");
    (void)decode_jpeg_reduced_rgb888(g_thumbnail, QSize(512, 512), 16);
    show(click);

    if (size > 1) {
        const QByteArray record = input.mid(1);
        write_file(g_thumbnail, jpeg_with_exif(g_plain_jpeg, exif_block_with_comment(record)));
        const Json read_back = get_exif_data(g_thumbnail);
        if (!read_back.is_object())
            fuzz_support::invariant_broken("record read back is not an object");
        show(click);
    }
    return 0;
}
