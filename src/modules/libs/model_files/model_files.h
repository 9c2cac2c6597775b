#pragma once
// Where each model file is found.
//
// Model files live in "model" in the working folder, which is the program
// folder (the start-up makes it so). A file counts as present only as a
// regular, non-empty file: a half download never carries the final name (it
// is "<name>.part" until it is complete) and a folder of that name is never
// loaded.
//
// The text-recognition engine also ships default models ("models/ocr" beside
// the program): "det.onnx" and "rec.onnx" placed in the model folder replace
// the shipped detection and recognition models; without them the engine
// uses the shipped ones, so they count as present.

#include <QString>
#include <QStringList>

namespace model_files {

// Absolute path of the model folder ("<working folder>/model").
QString model_folder();
// True for a regular, non-empty file at `path`.
bool present(const QString& path);

// The shipped text-recognition models' folder: "models/ocr" beside the
// program when it holds the detection model, else "models/ocr" in the
// working folder; never a folder of the build.
QString ocr_default_dir();
// File names of the shipped models in ocr_default_dir().
inline constexpr const char* kOcrDetDefault = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr const char* kOcrRecDefault = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr const char* kOcrClsDefault = "ch_ppocr_mobile_v2.0_cls_infer.onnx";
inline constexpr const char* kOcrKeysDefault = "ppocr_keys_v1.txt";
// Names in the model folder that replace the shipped detection and
// recognition models.
inline constexpr const char* kOcrDetName = "det.onnx";
inline constexpr const char* kOcrRecName = "rec.onnx";

// The file the program loads for the model called `name` in the model
// folder: that file when present, else for "det.onnx" and "rec.onnx" the
// shipped default when present; "" when there is none.
QString locate(const QString& name);
// The replacement of the shipped model called `name` ("det.onnx",
// "rec.onnx") in the model folder when present, else "" (the engine then
// loads the shipped one).
QString ocr_replacement(const QString& name);
// The names of `names` for which locate() finds nothing.
QStringList missing(const QStringList& names);

} // namespace model_files
