#include "modules/libs/media/plain_jpeg.h"

#include "modules/libs/media/image_orientation.h"
#include "platform/file_device.h"
#include "platform/file_primitives.h"

#include <QFile>

#include <fcntl.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

constexpr qint64 kMaxFileBytes = qint64(128) << 20;

// Orientation tag of the Exif block: 1 (upright) when it is missing, 0 when
// the block cannot be read with certainty.
int exif_orientation(const unsigned char* data, unsigned size)
{
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < 6 + 8 || std::memcmp(data, kExif, 6) != 0)
        return 0;
    const unsigned char* tiff = data + 6;
    const unsigned n = size - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 0;
    auto u16 = [&](unsigned at) {
        return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
    };
    auto u32 = [&](unsigned at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 42)
        return 0;
    const unsigned ifd = u32(4);
    if (ifd < 8 || ifd > n - 2)
        return 0;
    const unsigned entries = u16(ifd);
    if (entries > (n - ifd - 2) / 12)
        return 0;
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned e = ifd + 2 + 12 * i;
        if (u16(e) != 0x0112)
            continue;
        // SHORT, one value, held in the entry itself.
        if (u16(e + 2) != 3 || u32(e + 4) != 1)
            return 0;
        return int(u16(e + 8));
    }
    return 1;
}

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    // Where the image data first ran out (the file's end, or a marker in
    // the middle of a scan): whether that was before any row of blocks of
    // the picture was whole.
    bool data_ended = false;
    bool ended_before_image = false;
};

void on_error(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void on_message(j_common_ptr info, int level)
{
    // Warnings (a damaged stream) are counted; traces are ignored. Nothing is
    // printed: a picture with warnings goes to Qt's reader, which reports it.
    if (level >= 0)
        return;
    ++info->err->num_warnings;
    auto* error = reinterpret_cast<ErrorManager*>(info->err);
    const int code = info->err->msg_code;
    if ((code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) && !error->data_ended && info->is_decompressor) {
        const auto* d = reinterpret_cast<j_decompress_ptr>(info);
        error->data_ended = true;
        // Still in the first scan, and not one row of blocks of it done.
        error->ended_before_image = d->input_scan_number <= 1 && d->input_iMCU_row == 0;
    }
}

void no_output(j_common_ptr) {}

// Everything that changes after setjmp lives here, in memory that a longjmp
// leaves intact.
struct Decode {
    jpeg_decompress_struct info{};
    ErrorManager error{};
    QByteArray data;
    QImage image;
    bool created = false;
    ~Decode()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

// What Qt's reader makes of the header's JFIF resolution.
void set_resolution(QImage& image, const jpeg_decompress_struct& info)
{
    if (info.density_unit == 1) {
        image.setDotsPerMeterX(int(100. * info.X_density / 2.54));
        image.setDotsPerMeterY(int(100. * info.Y_density / 2.54));
    } else if (info.density_unit == 2) {
        image.setDotsPerMeterX(int(100. * info.X_density));
        image.setDotsPerMeterY(int(100. * info.Y_density));
    }
}

// The Exif orientation (1 to 8; 1 without an Exif block) of a header this
// decoder may take, or 0 when it must leave the file to Qt's reader. A
// caller that keeps only the pixels takes a colour profile and a comment too
// (Qt turns them into a colour space and a text, not into other pixels).
int plain_header(const jpeg_decompress_struct& info, bool pixels_only)
{
    if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_GRAYSCALE)
        return 0;
    int exif_blocks = 0;
    int orientation = 1;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        if (m->marker == JPEG_COM && !pixels_only)
            return 0;
        if (m->marker == JPEG_APP0 + 2 && m->data_length >= 12 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0
            && !pixels_only)
            return 0;
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0", 6) == 0) {
            orientation = exif_orientation(m->data, m->data_length);
            if (++exif_blocks > 1 || orientation < 1 || orientation > 8)
                return 0;
        }
    }
    return orientation;
}

// The largest of 1, 2, 4 and 8 by which a picture of `width` x `height` can
// be divided with its shorter side still at least `min_side`.
int reduction_for(unsigned width, unsigned height, int min_side)
{
    int denom = 1;
    while (denom < 8 && min_side > 0) {
        const unsigned next = unsigned(denom) * 2;
        if ((std::min(width, height) + next - 1) / next < unsigned(min_side))
            break;
        denom *= 2;
    }
    return denom;
}

std::optional<QImage> decode(int fd, QSize cap, int min_side)
{
    auto d = std::make_unique<Decode>();
    {
        const std::unique_ptr<QFile> file = files::read_device(fd);
        if (!file)
            return std::nullopt;
        char head[3];
        if (file->peek(head, 3) != 3 || uchar(head[0]) != 0xFF || uchar(head[1]) != 0xD8 || uchar(head[2]) != 0xFF)
            return std::nullopt;
        // The whole file is read into memory: a huge one (a damaged or
        // renamed file that only starts like a JPEG) goes to Qt's reader,
        // which reads no more than the picture needs. A picture within the
        // cap is far smaller.
        const qint64 size = file->size();
        if (size > kMaxFileBytes)
            return std::nullopt;
        // As much as the file held when looked at (a read of more would
        // reserve that much first).
        d->data = file->read(size);
    }
    d->info.err = jpeg_std_error(&d->error.pub);
    d->error.pub.error_exit = on_error;
    d->error.pub.emit_message = on_message;
    d->error.pub.output_message = no_output;
    if (setjmp(d->error.jump))
        return std::nullopt; // ~Decode destroys the decompressor
    jpeg_create_decompress(&d->info);
    d->created = true;
    jpeg_mem_src(&d->info, reinterpret_cast<const unsigned char*>(d->data.constData()),
                 static_cast<unsigned long>(d->data.size()));
    const bool pixels_only = min_side > 0;
    if (!pixels_only)
        jpeg_save_markers(&d->info, JPEG_COM, 0xFFFF);
    jpeg_save_markers(&d->info, JPEG_APP0 + 1, 0xFFFF);
    if (!pixels_only)
        jpeg_save_markers(&d->info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK)
        return std::nullopt;
    const int orientation = plain_header(d->info, pixels_only);
    if (orientation == 0)
        return std::nullopt;
    // libjpeg's reduced inverse transform: 1/2, 1/4 or 1/8 of each side for
    // little more than the cost of reading the file.
    d->info.scale_num = 1;
    d->info.scale_denom = unsigned(reduction_for(d->info.image_width, d->info.image_height, min_side));
    d->info.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&d->info);
    if (int(d->info.output_width) > cap.width() || int(d->info.output_height) > cap.height())
        return std::nullopt;
    jpeg_start_decompress(&d->info);
    if (d->info.output_components != 3)
        return std::nullopt;
    d->image = QImage(int(d->info.output_width), int(d->info.output_height), QImage::Format_RGB888);
    if (d->image.isNull())
        return std::nullopt;
    while (d->info.output_scanline < d->info.output_height) {
        JSAMPROW row = d->image.scanLine(int(d->info.output_scanline));
        if (jpeg_read_scanlines(&d->info, &row, 1) != 1)
            return std::nullopt;
    }
    jpeg_finish_decompress(&d->info);
    if (d->error.pub.num_warnings > 0)
        return std::nullopt;
    set_resolution(d->image, d->info);
    return apply_transformation(std::move(d->image), exif_transformation(orientation));
}

// A source that reads the file as the decoder asks, in small pieces: the
// check below needs only the header and the first row of blocks. At the
// file's end it gives an end marker, with the warning the decoder's own
// sources give.
constexpr int kSourceChunk = 64 * 1024;

struct FileSource {
    jpeg_source_mgr pub;
    QFile* file = nullptr;
    JOCTET buffer[kSourceChunk];
};

void source_init(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr info)
{
    auto* src = reinterpret_cast<FileSource*>(info->src);
    const qint64 n = src->file->read(reinterpret_cast<char*>(src->buffer), kSourceChunk);
    if (n <= 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        src->pub.next_input_byte = src->buffer;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void source_skip(j_decompress_ptr info, long count)
{
    auto* src = reinterpret_cast<FileSource*>(info->src);
    if (count <= 0)
        return;
    if (size_t(count) <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
        return;
    }
    // Past what is read: the rest of the skip within the file, or its end.
    const qint64 beyond = qint64(count) - qint64(src->pub.bytes_in_buffer);
    src->pub.bytes_in_buffer = 0;
    const qint64 at = src->file->pos() + beyond;
    if (at > src->file->size() || !src->file->seek(at))
        src->file->seek(src->file->size());
}

void source_term(j_decompress_ptr) {}

struct Probe {
    jpeg_decompress_struct info{};
    ErrorManager error{};
    FileSource source{};
    std::unique_ptr<QFile> file;
    std::vector<JSAMPLE> row;
    bool created = false;
    ~Probe()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

// A picture of several scans larger than this is left alone: its first row
// needs the coefficients of the whole picture reserved, and a reader refuses
// a picture that large anyway.
constexpr qint64 kMaxManyScanPixels = qint64(256) << 20;

// Opened as the file module opens what it reads: only a regular file,
// without waiting (a named pipe put in its place since it was looked at).
files::Opened open_picture(const QString& path)
{
    return files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY, files::Links::Follow);
}

} // namespace

bool jpeg_data_ends_before_image(const QString& path)
{
    const files::Opened opened = open_picture(path);
    return opened && jpeg_data_ends_before_image(opened.fd.get());
}

bool jpeg_data_ends_before_image(int fd)
{
    auto p = std::make_unique<Probe>();
    {
        p->file = files::read_device(fd);
        if (!p->file)
            return false;
        char head[3];
        if (p->file->peek(head, 3) != 3 || uchar(head[0]) != 0xFF || uchar(head[1]) != 0xD8 || uchar(head[2]) != 0xFF)
            return false;
    }
    p->info.err = jpeg_std_error(&p->error.pub);
    p->error.pub.error_exit = on_error;
    p->error.pub.emit_message = on_message;
    p->error.pub.output_message = no_output;
    if (setjmp(p->error.jump))
        return false; // a header or a stream the reader fails on by itself
    jpeg_create_decompress(&p->info);
    p->created = true;
    p->source.file = p->file.get();
    p->source.pub.init_source = source_init;
    p->source.pub.fill_input_buffer = source_fill;
    p->source.pub.skip_input_data = source_skip;
    p->source.pub.resync_to_restart = jpeg_resync_to_restart;
    p->source.pub.term_source = source_term;
    p->info.src = &p->source.pub;
    if (jpeg_read_header(&p->info, TRUE) != JPEG_HEADER_OK)
        return false;
    if (p->error.data_ended)
        return false; // the header's own end; the reader fails on it by itself
    if (p->info.progressive_mode || p->info.comps_in_scan < p->info.num_components) {
        // Several scans: the first scan's first row of blocks, without the
        // output pass that would read every scan first.
        if (qint64(p->info.image_width) * qint64(p->info.image_height) > kMaxManyScanPixels)
            return false;
        p->info.buffered_image = TRUE;
        jpeg_start_decompress(&p->info);
        jpeg_consume_input(&p->info);
    } else {
        // One output row decodes the first row of blocks, at the smallest
        // scale.
        p->info.scale_num = 1;
        p->info.scale_denom = 8;
        jpeg_start_decompress(&p->info);
        p->row.resize(size_t(p->info.output_width) * size_t(p->info.output_components));
        JSAMPROW rows[1] = {p->row.data()};
        jpeg_read_scanlines(&p->info, rows, 1);
    }
    return p->error.data_ended && p->error.ended_before_image;
}

std::optional<QImage> decode_plain_jpeg_rgb888(const QString& path, QSize cap)
{
    const files::Opened opened = open_picture(path);
    return opened ? decode(opened.fd.get(), cap, 0) : std::nullopt;
}

std::optional<QImage> decode_plain_jpeg_rgb888(int fd, QSize cap)
{
    return decode(fd, cap, 0);
}

std::optional<QImage> decode_jpeg_reduced_rgb888(const QString& path, QSize cap, int min_side)
{
    const files::Opened opened = open_picture(path);
    return opened ? decode(opened.fd.get(), cap, std::max(1, min_side)) : std::nullopt;
}

std::optional<QImage> decode_jpeg_reduced_rgb888(int fd, QSize cap, int min_side)
{
    return decode(fd, cap, std::max(1, min_side));
}
