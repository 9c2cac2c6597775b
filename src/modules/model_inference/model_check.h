#pragma once
// Whether a model file is whole as the program loads it: a download whose
// size nobody stated is installed only when it is.
//
// The check holds no copy of the model: it reads the file in pieces of a
// megabyte from the descriptor it is given and walks the ONNX message's
// framing without keeping its bytes (a weight tensor is stepped over, not
// read into memory), so a model of 2 GiB is checked in a few megabytes. A
// protected model is read twice: its signature over every byte first, then
// its plain bytes in a stream as they are decrypted. The caller's stop is
// looked at before every piece.

#include <QString>

#include <functional>
#include <string>

namespace oriventa::model_inference {

// The Fernet key the program decrypts the model file stored at `path` with
// (the subject detector's and the face detector's files); "" for a file it
// loads as plain ONNX.
std::string protection_key_for(const QString& path);

// What model_file_problem() answers when `stopped` said so before its end.
inline constexpr const char* kModelCheckStopped = "was not checked to its end (stopped)";

// "" when the regular file open at `fd` loads as a model: with `key` one
// Fernet token that verifies under it (its signature covers every byte, so a
// cut token never does), and the model bytes one ONNX model with a graph of
// nodes and its operator sets. Otherwise why not, in English, without key
// material; kModelCheckStopped once `stopped` returns true. The file is read
// from its start with pread(): the descriptor's position is neither used nor
// moved.
std::string model_file_problem(int fd, const std::string& key, const std::function<bool()>& stopped = {});
// The same for the file at `file` (a regular file, never through a link).
std::string model_file_problem(const QString& file, const std::string& key);

}  // namespace oriventa::model_inference
