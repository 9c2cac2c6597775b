/*
 * Reads, replaces and writes the Exif block of JPEG data. Segments are walked from the start of
 * the image up to the scan, either in memory through `walk_segments` or straight from a file. An
 * Exif payload is passed around with its six-byte "Exif" header still on, so what the readers
 * return fits both `exif_user_comment` and `jpeg_with_exif`. Malformed input gives an empty
 * result, not an exception.
 */
#include "modules/libs/core/jpeg_exif.h"

#include "platform/file_device.h"
#include "platform/file_primitives.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QSaveFile>

#include <cstdint>
#include <memory>

#include <fcntl.h>

namespace {

// The length is given because the header ends in two zero bytes, which a plain C string would
// lose.
const QByteArray kExifHeader("Exif\0\0", 6);

struct Segment {
    unsigned char marker;
    qsizetype start;       // offset of the 0xFF byte
    qsizetype payload;     // offset of the payload
    qsizetype payload_len;
};

// These markers carry no length field, so a walker must step over the marker alone.
bool standalone(unsigned char marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// Walks the segments before the scan; false when the bytes are no JPEG.
template <class F>
bool walk_segments(const QByteArray& jpeg, F&& visit)
{
    const auto* d = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const qsizetype n = jpeg.size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return false;
    qsizetype pos = 2;
    while (pos + 1 < n) {
        if (d[pos] != 0xFF)
            return true;  // garbage before the scan: stop reading
        // Any number of 0xFF fill bytes may stand before the marker itself.
        qsizetype m = pos + 1;
        while (m < n && d[m] == 0xFF)
            ++m;
        if (m >= n)
            return true;
        const unsigned char marker = d[m];
        if (standalone(marker)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return true;
        if (m + 2 >= n)
            return true;
        // The big-endian length counts its own two bytes: 00 10 means 16, which leaves 14 bytes of
        // payload starting at m + 3.
        const qsizetype len = (qsizetype(d[m + 1]) << 8) | d[m + 2];
        if (len < 2 || m + 1 + len > n)
            return true;
        // A visitor returns false once it has seen enough; the result stays true, since it only
        // tells whether the data began like a JPEG.
        if (!visit(Segment{marker, pos, m + 3, len - 2}))
            return true;
        pos = m + 1 + len;
    }
    return true;
}

struct Tiff {
    const QByteArray& data;  // starts at the TIFF header
    bool big_endian;

    // `u16` and `u32` read without checking, so a caller must first establish the range, through
    // this or a size test.
    bool has(qsizetype off, qsizetype len) const { return off >= 0 && len >= 0 && off + len <= data.size(); }
    std::uint32_t u16(qsizetype off) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + off;
        return big_endian ? (std::uint32_t(p[0]) << 8 | p[1]) : (std::uint32_t(p[1]) << 8 | p[0]);
    }
    std::uint32_t u32(qsizetype off) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + off;
        return big_endian ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
                          : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
    }
};

// Bytes per value of a TIFF field type; 0 marks an unknown type, which `exif_user_comment`
// rejects.
qsizetype type_size(std::uint32_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

// Finds `tag` in the IFD at `ifd`; returns the entry offset or -1.
qsizetype find_entry(const Tiff& t, qsizetype ifd, std::uint32_t tag)
{
    if (!t.has(ifd, 2))
        return -1;
    // An IFD is a two-byte count followed by 12-byte entries, so an IFD at offset 8 has its
    // entries at 10, 22, 34 and so on. A count larger than the data ends the search at the first
    // entry that does not fit.
    const qsizetype count = t.u16(ifd);
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype e = ifd + 2 + i * 12;
        if (!t.has(e, 12))
            return -1;
        if (t.u16(e) == tag)
            return e;
    }
    return -1;
}

} // namespace

QByteArray jpeg_exif_payload(const QByteArray& jpeg)
{
    QByteArray found;
    walk_segments(jpeg, [&](const Segment& s) {
        if (s.marker == 0xE1 && s.payload_len >= kExifHeader.size()
            && jpeg.mid(s.payload, kExifHeader.size()) == kExifHeader) {
            found = jpeg.mid(s.payload, s.payload_len);
            return false;
        }
        return true;
    });
    return found;
}

QByteArray read_jpeg_exif_payload(const QString& path)
{
    const files::Opened opened =
        files::open_regular(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY, files::Links::Follow);
    return opened ? read_jpeg_exif_payload(opened.fd.get()) : QByteArray();
}

QByteArray read_jpeg_exif_payload(int fd)
{
    const std::unique_ptr<QFile> device = files::read_device(fd);
    if (!device)
        return {};
    QFile& file = *device;
    // Marker segments sit at the start; read only as far as the scan.
    const QByteArray soi = file.read(2);
    if (soi.size() < 2 || uchar(soi[0]) != 0xFF || uchar(soi[1]) != 0xD8)
        return {};
    for (;;) {
        char c = 0;
        if (!file.getChar(&c) || uchar(c) != 0xFF)
            return {};
        do {
            if (!file.getChar(&c))
                return {};
        } while (uchar(c) == 0xFF);
        const uchar marker = uchar(c);
        if (standalone(marker))
            continue;
        if (marker == 0xDA || marker == 0xD9)
            return {};
        const QByteArray len_bytes = file.read(2);
        if (len_bytes.size() < 2)
            return {};
        const qsizetype len = (qsizetype(uchar(len_bytes[0])) << 8) | uchar(len_bytes[1]);
        if (len < 2)
            return {};
        // Reading a segment is also what moves the file on to the next one. The two-byte length
        // keeps each read to at most 65533 bytes.
        const QByteArray payload = file.read(len - 2);
        if (payload.size() < len - 2)
            return {};
        if (marker == 0xE1 && payload.startsWith(kExifHeader))
            return payload;
    }
}

QByteArray exif_user_comment(const QByteArray& exif_payload)
{
    if (!exif_payload.startsWith(kExifHeader))
        return {};
    // Offsets inside the block count from the TIFF header, so the six-byte prefix has to go before
    // any of them is used.
    const QByteArray tiff_bytes = exif_payload.mid(kExifHeader.size());
    if (tiff_bytes.size() < 8)
        return {};
    bool big = false;
    if (tiff_bytes.startsWith("MM"))
        big = true;
    else if (!tiff_bytes.startsWith("II"))
        return {};
    const Tiff t{tiff_bytes, big};
    if (t.u16(2) != 42)
        return {};
    const qsizetype ifd0 = t.u32(4);
    // Tag 34665 in the first IFD points to the Exif IFD, and that one holds the user comment under
    // tag 37510. An entry's value field lies 8 bytes into it.
    const qsizetype pointer = find_entry(t, ifd0, 34665);
    if (pointer < 0)
        return {};
    const qsizetype exif_ifd = t.u32(pointer + 8);
    const qsizetype entry = find_entry(t, exif_ifd, 37510);
    if (entry < 0)
        return {};
    const qsizetype unit = type_size(t.u16(entry + 2));
    const qsizetype count = t.u32(entry + 4);
    // Bounding the count by the data size first keeps the product below small, at most eight times
    // that size.
    if (unit == 0 || count < 0 || count > tiff_bytes.size())
        return {};
    const qsizetype length = unit * count;
    // A value of up to four bytes sits in the entry itself; a longer one is stored elsewhere and
    // the entry holds its offset. With one-byte units, a count of 4 is read at entry + 8, and a
    // count of 20 at the offset found there.
    const qsizetype where = length <= 4 ? entry + 8 : qsizetype(t.u32(entry + 8));
    if (!t.has(where, length))
        return {};
    return tiff_bytes.mid(where, length);
}

QByteArray jpeg_with_exif(const QByteArray& jpeg, const QByteArray& exif_payload)
{
    // The segment's length field has two bytes and counts itself, so this limit must not exceed
    // 65533.
    if (exif_payload.size() > kMaxApp1Payload)
        return {};
    QByteArray head;      // SOI and a leading JFIF APP0
    QByteArray kept;      // every other segment before the scan
    qsizetype rest = -1;  // where the scan (or EOI) begins
    bool jfif_done = false;
    bool first = true;
    const bool is_jpeg = walk_segments(jpeg, [&](const Segment& s) {
        const QByteArray whole = jpeg.mid(s.start, s.payload + s.payload_len - s.start);
        const bool is_exif = s.marker == 0xE1 && jpeg.mid(s.payload, kExifHeader.size()) == kExifHeader;
        // Only an APP0 that is the very first segment stays ahead of the new Exif block. Existing
        // Exif segments are dropped, and the others follow in their old order.
        if (first && s.marker == 0xE0 && !jfif_done) {
            head += whole;
            jfif_done = true;
        } else if (!is_exif) {
            kept += whole;
        }
        first = false;
        rest = s.payload + s.payload_len;
        return true;
    });
    if (!is_jpeg)
        return {};
    // No segment was walked, so everything after the two SOI bytes is kept as it is.
    if (rest < 0)
        rest = 2;
    // Whatever follows the last segment we walked (the scan and EOI) stays.
    QByteArray app1("\xFF\xE1", 2);
    // A payload of 300 bytes gives 302, written as 01 2E.
    const qsizetype len = exif_payload.size() + 2;
    app1 += char((len >> 8) & 0xFF);
    app1 += char(len & 0xFF);
    app1 += exif_payload;
    return QByteArray("\xFF\xD8", 2) + head + app1 + kept + jpeg.mid(rest);
}

bool save_jpeg_with_exif(const QImage& image, const QString& path, const QByteArray& exif_payload, int quality)
{
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return false;
    // The image is encoded in memory so that the Exif block can be inserted before anything
    // reaches the disk. An empty result means that the insertion failed, for example on an
    // oversized payload.
    const QByteArray bytes = exif_payload.isEmpty() ? encoded : jpeg_with_exif(encoded, exif_payload);
    if (bytes.isEmpty())
        return false;
    // `QSaveFile` replaces the target only on `commit`, so an earlier failure leaves an existing
    // file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
