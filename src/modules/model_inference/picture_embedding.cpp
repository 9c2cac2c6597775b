/*
 * Turns pictures into embeddings. Each picture is brought to RGB, made grey unless colour is kept,
 * resized to a square and written as normalised planes into a float batch, which the model session
 * then runs. The predict overloads differ in how they obtain that batch: each wraps the work in a
 * callable for predict_prepared, which hands it to the shared predict_with_fallback. The two
 * classes at the end are the same embedder with different colour handling, model reading and log
 * lines.
 */
#include "modules/model_inference/feature_predict.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/console_line.h"
#include "modules/model_inference/image_preprocess.h"
#include "modules/model_inference/model_bytes.h"

#include <chrono>
#include <stdexcept>

namespace oriventa::model_inference {
namespace {

// An offset given in the options wins; the application setting is read only when there is none.
double offset_of(const ModelOptions& options)
{
    return options.weight_offset ? *options.weight_offset : Settings::instance().weight_offset();
}

SessionLoadSpec picture_spec(bool need_GPU, const QString& onnx_path, const ModelOptions& options, bool shifted,
                             const QString& success_line, const QString& fallback_line)
{
    SessionLoadSpec spec;
    spec.need_gpu = need_GPU;
    spec.onnx_path = onnx_path;
    if (shifted) {
        // Looked up once and captured by value, so a later change of the setting does not reach
        // this reader.
        const double offset = offset_of(options);
        spec.read_bytes = [offset](const QString& path) { return read_shifted_model(path, offset); };
    }
    spec.success_line = success_line;
    spec.fallback_line = fallback_line;
    spec.factory = options.factory;
    return spec;
}

// An index past the reported shape gives a default ModelDim (-1, no symbol) instead of an
// out-of-range read.
ModelDim dim_at(const std::vector<ModelDim>& shape, size_t i)
{
    return i < shape.size() ? shape[i] : ModelDim{};
}

}  // namespace

namespace detail {

PictureEmbedder::PictureEmbedder(bool need_GPU, const QString& onnx_path, bool face_rec, int input_size,
                                 bool keep_colour, SessionLoadSpec spec)
    : need_gpu_(need_GPU),
      onnx_path_(onnx_path),
      face_rec_(face_rec),
      input_size_(input_size),
      keep_colour_(keep_colour),
      session_(std::move(spec))
{
    // Loading itself does not throw, so a failed load becomes a ModelLoadError here and no
    // embedder is ever constructed without a session.
    session_.require_session();
}

// The input is laid out as batch, channel, height, width, so the height is dimension 2 and the
// width dimension 3.
ModelDim PictureEmbedder::input_height() const
{
    return dim_at(session_.input_shape(), 2);
}

ModelDim PictureEmbedder::input_width() const
{
    return dim_at(session_.input_shape(), 3);
}

// The caller provides room for 3 * input_size_ * input_size_ floats at `out`; transform and
// read_images both size their buffers that way.
void PictureEmbedder::transform_into(const cv::Mat& img, float* out) const
{
    const cv::Mat rgb = as_rgb(img);
    // Grey pictures keep one channel through the resize: the three RGB
    // channels would be equal anyway.
    const cv::Mat source = keep_colour_ ? rgb : grey_bt601(rgb);
    write_normalised_planes(resize_lanczos(source, input_size_, input_size_), out);
}

std::vector<float> PictureEmbedder::transform(const cv::Mat& img) const
{
    std::vector<float> out(static_cast<size_t>(3) * input_size_ * input_size_);
    transform_into(img, out.data());
    return out;
}

std::vector<float> PictureEmbedder::read_images(const std::vector<cv::Mat>& imgs) const
{
    const oriventa::ScopedTiming timing("read_images");
    // The cast comes first so that the whole product is computed in size_t. With an input size of
    // 224, for example, a picture takes 150528 floats and picture i starts at i * 150528.
    const size_t per_picture = static_cast<size_t>(3) * input_size_ * input_size_;
    std::vector<float> batch(per_picture * imgs.size());
    for (size_t i = 0; i < imgs.size(); ++i)
        transform_into(imgs[i], batch.data() + i * per_picture);
    return batch;
}

EmbeddingResult PictureEmbedder::predict_prepared(const std::function<InputTensor()>& prepare)
{
    return predict_with_fallback(session_, prepare, RetryInput::ReuseFirst);
}

EmbeddingResult PictureEmbedder::predict(const std::vector<cv::Mat>& imgs)
{
    // Nothing to embed: running the model on an empty batch would only fail
    // and push the object onto the CPU for good.
    if (imgs.empty())
        return {};
    const std::int64_t n = static_cast<std::int64_t>(imgs.size());
    // The pictures are captured by reference, so they must stay alive and unchanged until prepare
    // has run.
    return predict_prepared([this, &imgs, n] {
        return InputTensor(read_images(imgs), {n, 3, input_size_, input_size_});
    });
}

EmbeddingResult PictureEmbedder::predict(const QList<QImage>& imgs)
{
    if (imgs.isEmpty())
        return {};
    const std::int64_t n = imgs.size();
    return predict_prepared([this, &imgs, n] {
        std::vector<cv::Mat> mats;
        mats.reserve(imgs.size());
        for (const QImage& img : imgs)
            mats.push_back(as_rgb(img));
        return InputTensor(read_images(mats), {n, 3, input_size_, input_size_});
    });
}

EmbeddingResult PictureEmbedder::predict(const cv::Mat& img)
{
    return predict_prepared([this, &img] { return InputTensor(transform(img), {1, 3, input_size_, input_size_}); });
}

EmbeddingResult PictureEmbedder::predict(const InputTensor& batch)
{
    // A leading dimension of 0 marks an empty batch and skips the run, as for an empty picture
    // list; a tensor without a shape still goes to the session.
    if (!batch.shape().empty() && batch.shape().front() == 0)
        return {};
    // prepare yields its tensor by value, so the caller's batch is copied and stays intact.
    return predict_prepared([&batch] { return batch; });
}

// Sends one black picture of the exact input size down the ordinary predict path and drops the
// result, so that first-run work is done before a real picture arrives.
void PictureEmbedder::warm_up()
{
    const cv::Mat black(input_size_, input_size_, CV_8UC3, cv::Scalar::all(0));
    (void)predict(std::vector<cv::Mat>{black});
}

}  // namespace detail

FeatureExtract::FeatureExtract(bool need_GPU, const QString& onnx_path, bool face_rec, int input_size,
                               ModelOptions options)
    : PictureEmbedder(need_GPU, onnx_path, face_rec, input_size, /*keep_colour=*/false,
                      picture_spec(need_GPU, onnx_path, options, /*shifted=*/true, QStringLiteral("Using 1"),
                                   QStringLiteral("Using 2")))
{
}

// With shifted false, read_bytes stays empty: the model file is loaded as stored and no weight
// offset is looked up.
FaceFeatureExtract::FaceFeatureExtract(bool need_GPU, const QString& onnx_path, bool face_rec, int input_size,
                                       ModelOptions options)
    : PictureEmbedder(need_GPU, onnx_path, face_rec, input_size, /*keep_colour=*/true,
                      picture_spec(need_GPU, onnx_path, options, /*shifted=*/false,
                                   need_GPU ? QStringLiteral("Using GPU") : QStringLiteral("Using CPU"),
                                   QStringLiteral("Using CPU")))
{
}

}  // namespace oriventa::model_inference
