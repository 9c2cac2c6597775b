#pragma once
// The wizard's options record `add_folder_setting`, the fixed table of the
// 17 subject categories, the model sets that the engines need and the folder
// job records the wizard hands to the controller. Core only: no widget here.

#include "modules/settings/setting_manager.h"  // Json

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <array>
#include <vector>

// One job record (`recognition_param`) per chosen folder, in the order added.
using RecognitionParamList = std::vector<Json>;
Q_DECLARE_METATYPE(RecognitionParamList)

namespace add_folder {

struct Category {
    const char* name;     // the key of `mainBody_select` and the card's title
    const char* icon;     // picture "./images/dianshangicon/<icon>.png"
    const char* caption;  // the card's line of examples
};

// "珠宝" first, "其他" last; the cards, the engine page's check boxes and the
// default record all follow this table.
const std::array<Category, 17>& categories();

// The record a first opening stores: every flag with its default and the 17
// categories, only "其他" chosen.
Json default_setting();

// A stored record from an older version (or edited by hand) completed with
// the defaults of the keys it lacks; stored values stay as they are. A record
// that is not a map is replaced by the defaults.
Json completed_setting(const Json& stored);

// Reads a flag of a record: 1 for any true value (number not 0, true).
bool flag(const Json& record, const char* key, bool missing = false);

// The stored `CurrentStep` as an integer: a value without an integer
// reading (text, null, a fraction's text) counts as 0.
int step_value(const Json& value);

// One model file as the model host names it and where the program loads it.
struct ModelFile {
    QString name;    // the name that ends its address on the model host
    QString target;  // the path the engine loads, relative to the working folder
};

// A set of model files that one engine needs, fetched from one folder of the
// model host. The face set holds the face detector beside the face
// embedding model: without the detector no face is ever found.
struct ModelSet {
    QString title;   // word shown in the download dialog's heading
    QString path;    // folder on the model host, "/models/.../"
    std::vector<ModelFile> files;
};
const ModelSet& picture_models();
const ModelSet& face_models();
const ModelSet& ocr_models();

// The model folder ("model" in the program's working folder).
QString model_folder();
// Absolute path at which `file` is stored and loaded.
QString model_target(const ModelFile& file);
// A model file counts as present where the engine that loads it finds it
// (model_files.h): its target as a complete regular file (not a folder, not
// empty; a download writes "<name>.part" and renames it only when it is
// complete), and for "det.onnx" and "rec.onnx" also the text-recognition
// models shipped with the program.
bool model_present(const ModelFile& file);
// The files of `set` that are not present, in order.
std::vector<ModelFile> missing_models(const ModelSet& set);
// The model sets that the engines chosen in `record` need.
std::vector<const ModelSet*> sets_needed(const Json& record);
// Full address of a model file: the model host, the set's path, the name;
// "" when no model host is configured.
QString model_url(const ModelSet& set, const QString& file_name);

} // namespace add_folder
