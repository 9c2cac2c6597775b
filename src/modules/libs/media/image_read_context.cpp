#include "modules/libs/media/image_read_context.h"
#include "modules/libs/media/image_resample.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/media/image_converter.h"
#include "modules/libs/media/image_orientation.h"
#include "modules/libs/media/plain_jpeg.h"
#include "platform/file_device.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryFile>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <new>

namespace {

// The largest picture a read keeps; larger ones are shrunk to fit it.
QSize read_cap(bool read_image)
{
    return read_image ? QSize(5120, 5120) : QSize(2048, 2048);
}

const QString kLoadFailed = QStringLiteral("图片加载失败或格式不正确");

bool ends_with_any(const QString& lower, const QStringList& endings)
{
    for (const QString& e : endings)
        if (lower.endsWith(e))
            return true;
    return false;
}

// Limits block of every conversion, in this order.
QStringList limits_block()
{
    return {QStringLiteral("-limit"), QStringLiteral("memory"), QStringLiteral("500MiB"),
            QStringLiteral("-limit"), QStringLiteral("disk"),   QStringLiteral("10GiB"),
            QStringLiteral("-define"), QStringLiteral("stream:buffer-size=32MiB"),
            QStringLiteral("-limit"), QStringLiteral("thread"), QStringLiteral("2")};
}

QString converter_failure(const ConverterRun& run)
{
    if (!run.error.isEmpty())
        return run.error;
    return QStringLiteral("Error message: ") + QString::fromUtf8(run.std_err);
}

QString run_conversion(QStringList arguments)
{
    const ConverterRun run = run_image_converter(arguments, converter_time_limits().convert_ms, false);
    return run.succeeded() ? QString() : converter_failure(run);
}

using TimingLine = oriventa::ScopedTiming;

QString pair_text(int w, int h)
{
    return QStringLiteral("(%1, %2)").arg(w).arg(h);
}

std::optional<int> parse_int(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    const int v = t.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

} // namespace

const QStringList ImageReadContext::convert_suffix = {
    QStringLiteral("blp"), QStringLiteral("bufr"), QStringLiteral("grib"), QStringLiteral("hdf"),
    QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("xcf"),  QStringLiteral("cdr"),
    QStringLiteral("ps"),  QStringLiteral("exr"),  QStringLiteral("mng"),  QStringLiteral("rgb"),
    QStringLiteral("rgba"), QStringLiteral("sgi"), QStringLiteral("tga"),  QStringLiteral("xpm")};

const QStringList ImageReadContext::magick_suffix = {
    QStringLiteral("jng"), QStringLiteral("jxl"),  QStringLiteral("pbm"),  QStringLiteral("dcm"),
    QStringLiteral("dicom"), QStringLiteral("im1"), QStringLiteral("im8"), QStringLiteral("im24"),
    QStringLiteral("im32"), QStringLiteral("rs"),   QStringLiteral("sun"),  QStringLiteral("jxl"),
    QStringLiteral("pcc"), QStringLiteral("pfm"),  QStringLiteral("bitmap"), QStringLiteral("xbm"),
    QStringLiteral("ras"), QStringLiteral("bw"),   QStringLiteral("dds"),  QStringLiteral("pcx"),
    QStringLiteral("ai")};

const QStringList ImageReadContext::direct_suffix = {
    QStringLiteral("emf"), QStringLiteral("ppm"), QStringLiteral("jpg"), QStringLiteral("png"),
    QStringLiteral("jpeg"), QStringLiteral("jpe"), QStringLiteral("ico"), QStringLiteral("jp2"),
    QStringLiteral("j2k"), QStringLiteral("jpc"), QStringLiteral("jpf"), QStringLiteral("jpx"),
    QStringLiteral("j2c"), QStringLiteral("gbr"), QStringLiteral("pnm"), QStringLiteral("fit"),
    QStringLiteral("fits"), QStringLiteral("fli"), QStringLiteral("pbm"), QStringLiteral("pgm"),
    QStringLiteral("pat"), QStringLiteral("webp"), QStringLiteral("bmp")};

void init_image_library()
{
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kImageAllocationLimitMb); });
}

QImage to_rgb(const QImage& image)
{
    if (image.isNull())
        return {};
    if (image.format() == QImage::Format_RGB888)
        return image.copy();
    return image.convertToFormat(QImage::Format_RGB888);
}

QSize fit_inside(QSize size, QSize cap)
{
    if (size.width() <= cap.width() && size.height() <= cap.height())
        return size;
    const double scale = std::min(double(cap.width()) / size.width(), double(cap.height()) / size.height());
    const int w = std::max(1, std::min(cap.width(), int(std::lround(size.width() * scale))));
    const int h = std::max(1, std::min(cap.height(), int(std::lround(size.height() * scale))));
    return {w, h};
}

ImageReadContext::ImageReadContext(QString filepath, bool read_image)
    : filepath(std::move(filepath)), read_image(read_image)
{
}

ImageReadContext::~ImageReadContext()
{
    release();
}

void ImageReadContext::release()
{
    img = QImage();
    if (temp_file) {
        const QString name = temp_file->fileName();
        temp_file->close();
        temp_file.reset();
        QFile::remove(name); // a file still locked elsewhere stays; the scope ends anyway
    }
}

QString ImageReadContext::cap_text() const
{
    const QSize cap = read_cap(read_image);
    return QStringLiteral("%1x%2").arg(cap.width()).arg(cap.height());
}

QString ImageReadContext::create_thumbnail_from_psd(const QString& input_path, const QString& output_path)
{
    const OpenedMediaFile opened = open_readable_file(input_path);
    if (!opened.ok())
        return opened.check.reason;
    return create_thumbnail_from_psd(opened.file.fd.get(), input_path, output_path);
}

QString ImageReadContext::create_thumbnail_from_psd(int fd, const QString& input_path, const QString& output_path)
{
    TimingLine timing("create_thumbnail_from_psd");
    const ConverterInput input(fd, input_path);
    if (!input.ok()) {
        timing.failed();
        return ConverterInput::failure_text();
    }
    const QString failure = run_conversion(
        QStringList{input.path() + QStringLiteral("[0]"), QStringLiteral("-auto-orient"), QStringLiteral("-resize"),
                    cap_text() + u'>'}
        + limits_block() + QStringList{QStringLiteral("jpg:") + output_path});
    if (!failure.isEmpty())
        timing.failed();
    return failure;
}

QString ImageReadContext::convert_image(bool convert_flag, const QString& input_path, const QString& output_path)
{
    const OpenedMediaFile opened = open_readable_file(input_path);
    if (!opened.ok())
        return opened.check.reason;
    return convert_image(convert_flag, opened.file.fd.get(), input_path, output_path);
}

QString ImageReadContext::convert_image(bool convert_flag, int fd, const QString& input_path,
                                        const QString& output_path)
{
    const ConverterInput input(fd, input_path);
    if (!input.ok())
        return ConverterInput::failure_text();
    QStringList args{input.path()};
    if (convert_flag)
        args << QStringLiteral("-layers") << QStringLiteral("merge");
    // Upright, as every picture is shown and analysed; the cap then applies
    // to the upright picture.
    args << QStringLiteral("-auto-orient") << QStringLiteral("-resize") << cap_text() + u'>';
    args << limits_block() << QStringLiteral("jpg:") + output_path;
    return run_conversion(args);
}

ImageOpenResult ImageReadContext::open_converted(bool psd, bool merge_layers)
{
    ImageOpenResult result;
    result.failure = ImageOpenResult::Failure::Other;
    temp_file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/oriventa-XXXXXX.jpg"));
    temp_file->setAutoRemove(false);
    if (!temp_file->open()) {
        result.error = QStringLiteral("cannot create a temporary file: ") + temp_file->errorString();
        temp_file.reset();
        return result;
    }
    const QString output = QFileInfo(temp_file->fileName()).absoluteFilePath();
    const QString failure = psd ? create_thumbnail_from_psd(file.get(), filepath, output)
                                : convert_image(merge_layers, file.get(), filepath, output);
    if (!failure.isEmpty()) {
        result.error = failure;
        release();
        return result;
    }
    // The converter's output, by its name in the temporary folder: only the
    // regular file it wrote, never through a link put there.
    const files::Opened written =
        files::open_regular(AT_FDCWD, QFile::encodeName(output).constData(), O_RDONLY, files::Links::Refuse);
    if (!written) {
        result.error = QStringLiteral("cannot read the converted picture: ") + QString::fromStdString(files::failure_text(written));
        release();
        return result;
    }
    FileImageReader converted(written.fd.get(), output);
    QImageReader& reader = *converted.reader;
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QImage opened = reader.read();
    if (opened.isNull()) {
        if (reader.error() == QImageReader::UnsupportedFormatError) {
            result.failure = ImageOpenResult::Failure::Unidentified;
            result.error = QStringLiteral("cannot identify image file '%1'").arg(output);
        } else {
            result.error = kLoadFailed;
        }
        release();
        return result;
    }
    img = to_rgb(opened);
    result.image = img;
    result.failure = ImageOpenResult::Failure::None;
    return result;
}

ImageOpenResult ImageReadContext::open_direct()
{
    ImageOpenResult result;
    // Most photos are plain JPEGs within the cap: decoded straight to RGB,
    // the same picture Qt's reader and the conversion would give (reduced
    // while decoding for a caller that needs less).
    std::optional<QImage> plain = read_side > 0
                                      ? decode_jpeg_reduced_rgb888(file.get(), read_cap(read_image), read_side)
                                      : decode_plain_jpeg_rgb888(file.get(), read_cap(read_image));
    if (plain) {
        img = std::move(*plain);
        result.image = img;
        return result;
    }
    // Qt's reader makes a grey picture of a JPEG whose data ends before any
    // of its picture: that is no picture of the file.
    if (jpeg_data_ends_before_image(file.get())) {
        oriventa::console_line(QStringLiteral("Cannot open image: its data ends before the picture"));
        result.failure = ImageOpenResult::Failure::Other;
        result.error = kLoadFailed;
        return result;
    }
    const QImage picture = load_and_resize_if_necessary(file.get(), filepath, read_image, read_side);
    if (picture.isNull()) {
        result.failure = ImageOpenResult::Failure::Other;
        result.error = kLoadFailed;
        return result;
    }
    img = to_rgb(picture);
    result.image = img;
    return result;
}

ImageOpenResult ImageReadContext::open_gif()
{
    ImageOpenResult result;
    FileImageReader gif(file.get(), filepath);
    QImageReader& reader = *gif.reader;
    const QImage frame0 = reader.read(); // the first read gives frame 0
    if (frame0.isNull()) {
        if (reader.error() == QImageReader::UnsupportedFormatError) {
            result.failure = ImageOpenResult::Failure::Unidentified;
            result.error = QStringLiteral("cannot identify image file '%1'").arg(filepath);
        } else {
            result.failure = ImageOpenResult::Failure::Other;
            result.error = reader.error() == QImageReader::InvalidDataError ? reader.errorString() : kLoadFailed;
        }
        return result;
    }
    img = frame0;
    result.image = to_rgb(frame0);
    return result;
}

ImageOpenResult ImageReadContext::open()
{
    init_image_library();
    // A named pipe would hold the reader in its open for ever; a device
    // could give endless data. A file the system refuses is told as such,
    // not as a picture in a wrong format.
    // Everything below reads the file this opened.
    OpenedMediaFile opened = open_readable_file(filepath);
    if (!opened.ok()) {
        if (opened.check.special || opened.check.denied)
            return {QImage(), ImageOpenResult::Failure::Other, opened.check.reason, true, opened.check.detail};
        // Nothing there, or a folder: no picture, as the image library says.
        oriventa::console_line(QStringLiteral("Cannot open image: ") + opened.check.detail);
        return {QImage(), ImageOpenResult::Failure::Other, kLoadFailed};
    }
    file = std::move(opened.file.fd);
    try {
        const QString lower = filepath.toLower();
        if (lower.endsWith(QStringLiteral("psd")))
            return open_converted(true, false);
        if (ends_with_any(lower, convert_suffix)) {
            if (lower.endsWith(QStringLiteral("tif")) || lower.endsWith(QStringLiteral("tiff"))) {
                const QImage picture = load_and_resize_if_necessary(file.get(), filepath, read_image, read_side);
                if (!picture.isNull()) {
                    img = to_rgb(picture);
                    ImageOpenResult result;
                    result.image = img;
                    return result;
                }
            }
            return open_converted(false, true);
        }
        if (ends_with_any(lower, magick_suffix))
            return open_converted(false, false);
        if (ends_with_any(lower, direct_suffix))
            return open_direct();
        if (lower.endsWith(QStringLiteral("gif")))
            return open_gif();
        return open_direct();
    } catch (const std::bad_alloc&) {
        release();
        return {QImage(), ImageOpenResult::Failure::Other, QStringLiteral("MemoryError")};
    } catch (const std::exception& e) {
        release();
        return {QImage(), ImageOpenResult::Failure::Other, QString::fromUtf8(e.what())};
    }
}

FileImageReader::FileImageReader(int fd, const QString& name)
    : device(files::read_device(fd))
{
    // As a reader by path takes the name's suffix: its format's reader when
    // that one confirms the content, else the format the content shows.
    // Without a device the reader reads nothing and says so.
    QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
    if (device && !format.isEmpty()) {
        const bool confirmed = QImageReader(device.get(), format).canRead();
        device->seek(0);
        if (!confirmed)
            format.clear();
    }
    reader = std::make_unique<QImageReader>(device.get(), format);
}

bool FileImageReader::jpeg() const
{
    // A reader by path names the JPEG reader "jpeg"; one given the suffix
    // names it by the suffix.
    const QByteArray format = reader->format();
    return format == "jpeg" || format == "jpg";
}

FileImageReader::~FileImageReader() = default;

QImage load_and_resize_if_necessary(const QString& image_path, bool read_image, int read_side)
{
    // Only a regular file, never waiting on a pipe; links followed.
    const OpenedMediaFile opened = open_readable_file(image_path);
    if (!opened.ok()) {
        oriventa::console_line(QStringLiteral("Cannot open image: ") + opened.check.detail);
        return {};
    }
    return load_and_resize_if_necessary(opened.file.fd.get(), image_path, read_image, read_side);
}

QImage load_and_resize_if_necessary(int fd, const QString& name, bool read_image, int read_side)
{
    init_image_library();
    const QSize cap = read_cap(read_image);
    try {
        FileImageReader file(fd, name);
        QImageReader& reader = *file.reader;
        // A photo turned by its Exif orientation comes out upright. The size
        // and the scaled size below are those of the stored picture, before
        // the turn; the cap is square, so the turn does not change what fits.
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        const bool over_cap = size.isValid() && (size.width() > cap.width() || size.height() > cap.height());
        if ((over_cap || (read_side > 0 && size.isValid())) && file.jpeg()) {
            // Like a draft decode: let the JPEG decoder reduce by a power of two
            // that stays at or above what is needed (the cap, or the caller's
            // shorter side), then resample with Lanczos when still over the cap.
            const QSize target = over_cap ? fit_inside(size, cap) : size;
            const auto enough = [&](int k) {
                const QSize s(size.width() / k, size.height() / k);
                return read_side > 0 ? std::min(s.width(), s.height()) >= read_side
                                     : s.width() >= target.width() && s.height() >= target.height();
            };
            int k = 1;
            while (k < 8 && enough(k * 2))
                k *= 2;
            if (k > 1)
                reader.setScaledSize(QSize(size.width() / k, size.height() / k));
        }
        QImage image = reader.read();
        if (image.isNull()) {
            oriventa::console_line(QStringLiteral("Cannot open image: ") + reader.errorString());
            return {};
        }
        if (image.width() > cap.width() || image.height() > cap.height()) {
            // Resampling makes new colours: a palette or 1-bit picture would
            // have to be dithered back into its few colours, which turns
            // shrunk text and line art into speckles. Such pictures come back
            // in full colour instead.
            if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB
                || image.format() == QImage::Format_Indexed8)
                image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            image = lanczos_resize(image, fit_inside(image.size(), cap));
        }
        return image;
    } catch (const std::exception& e) {
        oriventa::console_line(QStringLiteral("An error occurred: ") + QString::fromUtf8(e.what()));
        return {};
    }
}

std::optional<std::pair<int, int>> find_max_size(const QStringList& sizes, QString* error)
{
    int max_w = 0, max_h = 0;
    for (const QString& line : sizes) {
        const QStringList parts = line.split(u'x');
        if (parts.size() != 2) {
            if (error)
                *error = QStringLiteral("not a size: '%1'").arg(line);
            return std::nullopt;
        }
        const auto w = parse_int(parts.at(0));
        const auto h = parse_int(parts.at(1));
        if (!w || !h) {
            if (error)
                *error = QStringLiteral("invalid literal for int() with base 10: '%1'").arg(!w ? parts.at(0) : parts.at(1));
            return std::nullopt;
        }
        max_w = std::max(max_w, *w);
        max_h = std::max(max_h, *h);
    }
    return std::make_pair(max_w, max_h);
}

std::pair<int, int> get_image_size(const QString& image_path)
{
    TimingLine timing("get_image_size");
    init_image_library();
    // Nothing there, or nothing a reader may open (a named pipe, a device).
    if (image_path.isEmpty())
        return {0, 0};
    const OpenedMediaFile opened = open_readable_file(image_path);
    if (!opened.ok())
        return {0, 0};
    try {
        FileImageReader file(opened.file.fd.get(), image_path);
        QImageReader& reader = *file.reader;
        reader.setAutoTransform(true);
        // The upright size: a photo stored on its side with an Exif
        // orientation that turns it is as tall as it is shown.
        QSize size = transformed_size(reader.size(), reader.transformation());
        if (!size.isValid() && reader.canRead()) {
            // A format that cannot tell its size without decoding.
            const QImage whole = reader.read();
            if (!whole.isNull())
                size = whole.size();
        }
        if (size.isValid()) {
            oriventa::console_line(image_path + QStringLiteral(" get_image_size ") + pair_text(size.width(), size.height()));
            return {size.width(), size.height()};
        }
        oriventa::console_line(reader.errorString());

        const ConverterInput input(opened.file.fd.get(), image_path);
        if (!input.ok()) {
            oriventa::console_line(QStringLiteral("get_image_size error: ") + ConverterInput::failure_text());
            return {0, 0};
        }
        const ConverterRun run = run_image_converter(
            {input.path(), QStringLiteral("-auto-orient"), QStringLiteral("-format"), QStringLiteral("%wx%h\n"),
             QStringLiteral("info:")},
            converter_time_limits().probe_ms, true);
        if (!run.succeeded()) {
            const QString why = !run.error.isEmpty()
                                    ? run.error
                                    : QStringLiteral("the image converter returned non-zero exit status %1: %2")
                                          .arg(run.exit_code)
                                          .arg(QString::fromUtf8(run.std_err).trimmed());
            oriventa::console_line(QStringLiteral("get_image_size error: ") + why);
            return {0, 0};
        }
        QString error;
        const auto max = find_max_size(QString::fromUtf8(run.std_out).trimmed().split(u'\n'), &error);
        if (!max) {
            oriventa::console_line(QStringLiteral("get_image_size error: ") + error);
            return {0, 0};
        }
        oriventa::console_line(QStringLiteral("Maximum size: ") + pair_text(max->first, max->second));
        return *max;
    } catch (const std::exception& e) {
        oriventa::console_line(QStringLiteral("get_image_size error: ") + QString::fromUtf8(e.what()));
        return {0, 0};
    }
}

void print_image_support_info()
{
    // Qt's image library has no optional features to list.
    oriventa::console_line(QStringLiteral("Supported features:"));
    oriventa::console_line(QStringLiteral("\nSupported formats:"));
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        oriventa::console_line(QStringLiteral("  - ") + QString::fromLatin1(format));
}
