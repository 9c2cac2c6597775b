#pragma once
// Whether a model file is whole as the program loads it: a download whose
// size nobody stated is installed only when it is.

#include <QString>

#include <string>

namespace oriventa::model_inference {

// The Fernet key the program decrypts the model file stored at `path` with
// (the subject detector's and the face detector's files); "" for a file it
// loads as plain ONNX.
std::string protection_key_for(const QString& path);

// "" when the file at `file` loads as a model: with `key` one Fernet token
// that verifies under it (its signature covers every byte, so a cut token
// never does), and the model bytes one ONNX model with a graph of nodes and
// its operator sets. Otherwise why not, in English, without key material.
std::string model_file_problem(const QString& file, const std::string& key);

}  // namespace oriventa::model_inference
