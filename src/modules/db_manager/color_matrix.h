#pragma once
// The CIELAB palette of one picture (k rows of L*, a*, b*) and its byte form
// in ColorContent.color_data: "LAB1", the row count as a little-endian 32-bit
// integer, then k×3 little-endian IEEE-754 doubles in row order.

#include <QByteArray>

#include <array>
#include <optional>
#include <vector>

using ColorMatrix = std::vector<std::array<double, 3>>;

QByteArray encode_color_matrix(const ColorMatrix& matrix);
// nullopt when the bytes are not a colour matrix in this form.
std::optional<ColorMatrix> decode_color_matrix(const QByteArray& bytes);
