#pragma once
// Where the program's model files come from and where they live.
//
// The model-hosting service's address is a build-time default (CMake
// variable ORIVENTA_MODEL_HOST, empty unless the build names one) with the
// environment variable ORIVENTA_MODEL_HOST over it; it is not a setting. A
// file's address is the host, then "/models/oriventa/c_model/resolve/master/",
// then the file name. With no host, nothing can be downloaded: the windows
// say so and name the folder where the files can be placed by hand.
//
// Model files live in "model" in the program folder, which is the working
// folder of the program (the start-up makes it so).

#include <QString>
#include <QStringList>

namespace model_source {

// The largest model file the download takes when the host states no size.
// Every model is one ONNX file that is read whole, and an ONNX file is a
// protobuf message, which cannot pass 2 GiB: no model file the program can
// load is larger.
inline constexpr qint64 kMaxModelBytes = qint64(2) << 30;

// "https://host" (a host without a scheme gets https), "" when none is set.
QString host();
// The host followed by the models' base path, "" when no host is set.
QString base_url();
// The addresses of `names`; empty when no host is set.
QStringList urls(const QStringList& names);
// Absolute path of the model folder ("<working folder>/model").
QString model_folder();
// A model file counts as present only as a regular, non-empty file: a half
// download never carries the final name (it is "<name>.part" until it is
// complete) and a folder of that name is never loaded.
bool present(const QString& path);
// The names of `names` that are not present in `folder`.
QStringList missing(const QStringList& names, const QString& folder);

} // namespace model_source
