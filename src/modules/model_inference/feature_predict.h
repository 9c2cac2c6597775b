#pragma once

// The three embedding models: whole pictures and subject crops
// (FeatureExtract), face crops (FaceFeatureExtract) and search texts
// (TextFeatureExtract). Each loads its model in the constructor and turns its
// inputs into raw 512-wide vectors with predict(). One thread per object.

#include "modules/model_inference/embedding_run.h"
#include "modules/model_inference/model_session.h"

#include <opencv2/core.hpp>

#include <QImage>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace oriventa::model_inference {

namespace detail {

// Preparation and prediction shared by the picture and face models.
class PictureEmbedder {
public:
    // Pictures are 8-bit RGB (cv::Mat with 3 channels in R, G, B order; 1 or
    // 4 channels are accepted too) or QImage of any format.

    // One picture prepared as float planes of shape (3, S, S). Throws on a
    // picture that cannot be used.
    std::vector<float> transform(const cv::Mat& img) const;
    // The pictures stacked as (n, 3, S, S); empty for an empty list. Prints
    // its running time. Throws on a picture that cannot be used.
    std::vector<float> read_images(const std::vector<cv::Mat>& imgs) const;

    // Vectors of the pictures in order; an empty list gives an empty result
    // without running the model. Never throws; see EmbeddingResult.
    EmbeddingResult predict(const std::vector<cv::Mat>& imgs);
    EmbeddingResult predict(const QList<QImage>& imgs);
    // A single picture: a result holding one vector.
    EmbeddingResult predict(const cv::Mat& img);
    // A batch the caller prepared itself, fed unchanged.
    EmbeddingResult predict(const InputTensor& batch);

    // Runs one black S x S picture through predict and discards the result.
    void warm_up();

    bool need_GPU() const { return need_gpu_; }
    const QString& onnx_path() const { return onnx_path_; }
    bool face_rec() const { return face_rec_; }
    int input_size() const { return input_size_; }
    const std::vector<std::string>& input_names() const { return session_.input_names(); }
    const std::vector<std::string>& output_names() const { return session_.output_names(); }
    const std::vector<ModelDim>& input_shape() const { return session_.input_shape(); }
    ModelDim input_height() const;
    ModelDim input_width() const;
    const ModelSession& session() const { return session_; }

protected:
    PictureEmbedder(bool need_GPU, const QString& onnx_path, bool face_rec, int input_size, bool keep_colour,
                    SessionLoadSpec spec);

private:
    void transform_into(const cv::Mat& img, float* out) const;
    EmbeddingResult predict_prepared(const std::function<InputTensor()>& prepare);

    bool need_gpu_;
    QString onnx_path_;
    bool face_rec_;
    int input_size_;
    bool keep_colour_;
    ModelSession session_;
};

}  // namespace detail

// Whole pictures and subject crops. Colour never reaches the model: every
// picture goes through 8-bit grey first. The model file's weights are stored
// shifted. Throws ModelLoadError when no session could be created (the
// loading lines are logged by then).
class FeatureExtract : public detail::PictureEmbedder {
public:
    FeatureExtract(bool need_GPU, const QString& onnx_path, bool face_rec = false, int input_size = 224,
                   ModelOptions options = {});
};

// Face crops, colour kept (112 x 112 as the pipeline builds it). The model
// file is plain. Throws ModelLoadError when no session could be created.
class FaceFeatureExtract : public detail::PictureEmbedder {
public:
    FaceFeatureExtract(bool need_GPU, const QString& onnx_path, bool face_rec = false, int input_size = 224,
                       ModelOptions options = {});
};

// Search texts. Loads the process tokenizer (myvocab.txt in the working
// folder) if that has not happened yet, then the model (weights stored
// shifted). Throws ModelLoadError when the tokenizer or the session cannot
// be loaded.
class TextFeatureExtract {
public:
    TextFeatureExtract(bool need_GPU, const QString& onnx_path, ModelOptions options = {});

    // A result holding exactly one vector for `text`. Never throws.
    EmbeddingResult predict(const QString& text);

    bool need_GPU() const { return need_gpu_; }
    const QString& onnx_path() const { return onnx_path_; }
    const std::vector<std::string>& input_names() const { return session_.input_names(); }
    const std::vector<std::string>& output_names() const { return session_.output_names(); }
    const ModelSession& session() const { return session_; }

private:
    bool need_gpu_;
    QString onnx_path_;
    ModelSession session_;
};

// Creates a model object at a thread or slot boundary without letting its
// loading error escape: nullptr, with the error text in `error`, when no
// session could be created (the loading lines are logged by then).
template <class Model, class... Args>
std::unique_ptr<Model> load_model(QString* error, Args&&... args)
{
    try {
        return std::make_unique<Model>(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
    } catch (...) {
        if (error)
            *error = QStringLiteral("unknown error");
    }
    return nullptr;
}

}  // namespace oriventa::model_inference
