#pragma once

#include <QString>

#include <string>

namespace oriventa::model_inference {

// Reads the whole file at `path` unchanged. Throws std::runtime_error when the
// file cannot be read.
std::string read_model_file(const QString& path);

// Parses the ONNX model at `path` (external tensor data is read in beside
// it), subtracts `offset` from every element of every initializer of the main
// graph in that initializer's own element type, stores each as raw
// little-endian data and returns the re-serialised model. Throws
// std::runtime_error when the file cannot be parsed or an initializer's type
// cannot take the shift (integers, booleans, strings). The offset never
// appears in an error text.
std::string read_shifted_model(const QString& path, double offset);

// The same shift on an already serialised model; external data is looked up
// relative to `base_dir`.
std::string shift_model_bytes(const std::string& model_bytes, double offset, const QString& base_dir);

}  // namespace oriventa::model_inference
