/*
 * Packs a colour palette into bytes and reads it back, with the same byte order on every machine.
 * Decoding checks the header and the length before it reads a row.
 */
#include "modules/db_manager/color_matrix.h"

#include <QtEndian>

#include <cstring>

namespace {
constexpr char kMagic[4] = {'L', 'A', 'B', '1'};
constexpr qsizetype kHeader = 8;
}  // namespace

QByteArray encode_color_matrix(const ColorMatrix& matrix)
{
    // May start uninitialized because the header and the loops write every byte.
    QByteArray out(kHeader + static_cast<qsizetype>(matrix.size()) * 3 * 8, Qt::Uninitialized);
    char* p = out.data();
    std::memcpy(p, kMagic, 4);
    qToLittleEndian<quint32>(static_cast<quint32>(matrix.size()), p + 4);
    p += kHeader;
    for (const auto& row : matrix) {
        for (double v : row) {
            quint64 bits = 0;
            std::memcpy(&bits, &v, 8);
            qToLittleEndian<quint64>(bits, p);
            p += 8;
        }
    }
    return out;
}

std::optional<ColorMatrix> decode_color_matrix(const QByteArray& bytes)
{
    if (bytes.size() < kHeader || std::memcmp(bytes.constData(), kMagic, 4) != 0)
        return std::nullopt;
    const quint32 rows = qFromLittleEndian<quint32>(bytes.constData() + 4);
    // The length must match exactly: 2 rows need 8 + 2×24 = 56 bytes. Checking before the matrix
    // is allocated keeps a wrong row count from reserving memory.
    if (bytes.size() != kHeader + static_cast<qsizetype>(rows) * 3 * 8)
        return std::nullopt;
    ColorMatrix matrix(rows);
    const char* p = bytes.constData() + kHeader;
    for (auto& row : matrix) {
        for (double& v : row) {
            const quint64 bits = qFromLittleEndian<quint64>(p);
            std::memcpy(&v, &bits, 8);
            p += 8;
        }
    }
    return matrix;
}
