#pragma once
// Opening one picture of any supported format as an 8-bit RGB QImage within a
// size cap, for the length of a scope; plus the cheap size probe and the
// capped loader beneath it.
//
//     ImageReadContext ctx(path);
//     ImageOpenResult opened = ctx.open();
//     if (opened.ok()) use(opened.image);   // the temporary file, if any,
//                                           // goes when ctx goes
//
// Formats Qt reads are decoded directly (shrunk while decoding where the
// format allows); PSD files and rarer formats go through the outside converter
// into a temporary JPEG that is always deleted, also when opening fails.
// Either way a photo is turned upright by its Exif orientation, and the size
// probe reports the upright size.
// Pictures Qt decodes may need at most kImageAllocationLimitMb of memory: a
// decompression bomb fails to open instead of exhausting memory.

#include "platform/file_primitives.h"

#include <QIODevice>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class QImageReader;
class QTemporaryFile;

inline constexpr int kImageAllocationLimitMb = 1024;

struct ImageOpenResult {
    enum class Failure { None, Unidentified, Other };
    QImage image; // RGB888 when ok()
    Failure failure = Failure::None;
    QString error; // "图片加载失败或格式不正确", "Error message: …", …
    // The file itself was refused (what it is, the rights to it): `error`
    // is then the reason in the program's words, `detail` the system's.
    bool refused = false;
    QString detail;
    bool ok() const { return failure == Failure::None && !image.isNull(); }
};

class ImageReadContext {
public:
    explicit ImageReadContext(QString filepath, bool read_image = false);
    ~ImageReadContext(); // the release step: closes the picture, deletes the temporary file
    ImageReadContext(const ImageReadContext&) = delete;
    ImageReadContext& operator=(const ImageReadContext&) = delete;

    // The open step. Called once per object.
    ImageOpenResult open();

    // Conversions into `output_path` (a JPEG); empty on success, else the
    // error text.
    QString create_thumbnail_from_psd(const QString& input_path, const QString& output_path);
    QString convert_image(bool convert_flag, const QString& input_path, const QString& output_path);
    // The same for the file open at `fd` (`input_path` names it for its
    // suffix only): the converter reads that very file.
    QString create_thumbnail_from_psd(int fd, const QString& input_path, const QString& output_path);
    QString convert_image(bool convert_flag, int fd, const QString& input_path, const QString& output_path);

    QString filepath;
    bool read_image = false;
    // 0: the picture within the cap. Otherwise the caller keeps only the
    // pixels and needs the shorter side no longer than this: a JPEG is then
    // decoded at the reduced scale (1/2, 1/4, 1/8) that still gives it.
    int read_side = 0;
    QImage img;
    std::unique_ptr<QTemporaryFile> temp_file;
    // The picture file as the open step's check opened it; every read of the
    // scope (decoders, the converter) goes through it.
    files::UniqueFd file;

    static const QStringList convert_suffix;
    static const QStringList magick_suffix;
    static const QStringList direct_suffix;

private:
    QString cap_text() const;
    ImageOpenResult open_converted(bool psd, bool merge_layers);
    ImageOpenResult open_direct();
    ImageOpenResult open_gif();
    void release();
};

// Width and height from the file's header (no pixels decoded); else the
// largest width and height the converter reports; (0, 0) when nothing exists
// at the path or nothing can tell. Never fails.
std::pair<int, int> get_image_size(const QString& image_path);

// The picture shrunk (aspect ratio kept, never enlarged) to fit 2048×2048, or
// 5120×5120 with `read_image`; a null QImage when it cannot be opened. Keeps
// the picture's own format (a shrunk palette or 1-bit picture comes back in
// 32-bit colour, not dithered); the caller converts to RGB. With `read_side`
// (see ImageReadContext) a JPEG is decoded at the reduced scale that keeps
// its shorter side at least that long.
QImage load_and_resize_if_necessary(const QString& image_path, bool read_image, int read_side = 0);
// The same for the file open at `fd` (read from its start); `name` gives the
// format a hint by its suffix, as the path does, and is never opened.
QImage load_and_resize_if_necessary(int fd, const QString& name, bool read_image, int read_side = 0);

// A reader of the file open at `fd`, from its start, with `name`'s suffix as
// the format hint a reader by path takes; the device lives as long as the
// reader. A reader with no device when none can be made.
struct FileImageReader {
    std::unique_ptr<QIODevice> device;
    std::unique_ptr<QImageReader> reader;
    FileImageReader(int fd, const QString& name);
    ~FileImageReader();
    // The reader is the JPEG reader, and the file one it reads.
    bool jpeg() const;
};

// Largest width and largest height of "WxH" lines; nullopt and `error` for a
// line of any other shape.
std::optional<std::pair<int, int>> find_max_size(const QStringList& sizes, QString* error = nullptr);

void print_image_support_info();

// The size that fits `size` inside `cap` with the aspect ratio kept (each side
// at least 1); `size` itself when it already fits.
QSize fit_inside(QSize size, QSize cap);

// Process-wide image-library settings; run before the first picture is opened
// (every entry point here calls it).
void init_image_library();

// An independent RGB888 copy (alpha dropped, not blended).
QImage to_rgb(const QImage& image);
