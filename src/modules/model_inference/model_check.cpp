#include "modules/model_inference/model_check.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/fernet.h"

#include <onnx/onnx_pb.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <string_view>

namespace oriventa::model_inference {

std::string protection_key_for(const QString& path)
{
    const Settings& settings = Settings::instance();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (absolute == QFileInfo(settings.DT_MODEL()).absoluteFilePath())
        return settings.MODEL_DET().toStdString();
    if (absolute == QFileInfo(settings.FACE_DET_MODEL()).absoluteFilePath())
        return settings.FACE_DET_KEY().toStdString();
    return {};
}

std::string model_file_problem(const QString& file, const std::string& key)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return "cannot be read: " + f.errorString().toStdString();
    if (f.size() <= 0)
        return "is empty";
    // Read from the file's cached pages: no copy of the stored bytes.
    const uchar* mapped = f.map(0, f.size());
    if (!mapped)
        return "cannot be mapped: " + f.errorString().toStdString();
    std::string_view bytes(reinterpret_cast<const char*>(mapped), size_t(f.size()));
    std::string plain;
    if (!key.empty()) {
        fernet::Result r = fernet::decrypt(key, bytes);
        if (!r.ok())
            return "does not decrypt under its key: " + r.error;
        plain = std::move(*r.bytes);
        bytes = plain;
    }
    if (bytes.size() > size_t(std::numeric_limits<int>::max()))
        return "is larger than an ONNX model can be";
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), int(bytes.size())))
        return "is not a valid ONNX model";
    if (!model.has_graph() || model.graph().node_size() == 0 || model.graph().output_size() == 0)
        return "holds no graph of nodes";
    if (model.opset_import_size() == 0)
        return "names no operator set";
    return {};
}

}  // namespace oriventa::model_inference
