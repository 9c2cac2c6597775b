/*
 * Reads ONNX model files and can subtract one offset from the weights on the way, returning the
 * serialised model. Both shifting entry points end in shift_parsed, which rebuilds each entry of
 * the graph's initializer list: shifted_raw chooses the arithmetic by element type, bytes_of
 * collects the bytes from wherever the tensor keeps them, and apply rewrites them in place.
 * Weights kept in external files are pulled into the result, so it no longer refers to those
 * files. Failures are thrown as std::runtime_error, and no partly shifted model is returned.
 */
#include "modules/model_inference/model_bytes.h"

#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <charconv>
#include <complex>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace oriventa::model_inference {
namespace {

using onnx::TensorProto;

std::runtime_error shift_error(const std::string& text)
{
    return std::runtime_error(text);
}

// DataType_Name knows only the listed types, so another number is reported as a number.
std::string type_name(int data_type)
{
    if (TensorProto::DataType_IsValid(data_type))
        return TensorProto::DataType_Name(static_cast<TensorProto::DataType>(data_type));
    return "type " + std::to_string(data_type);
}

// No dimensions means a scalar and gives 1; a zero dimension gives 0.
std::int64_t element_count(const TensorProto& t)
{
    // Bounded so that the byte size of any element type (complex128 is 16
    // bytes) still fits: a damaged file must not overflow the count.
    constexpr std::int64_t kMaxElements = std::numeric_limits<std::int64_t>::max() / 16;
    std::int64_t n = 1;
    for (auto d : t.dims()) {
        if (d < 0)
            throw shift_error("Initializer '" + t.name() + "' has a negative dimension");
        // Tested by division before multiplying, as the product itself could overflow. For 2^40 x
        // 2^30 the limit divided by 2^30 is below 2^29, so the second dimension is refused. Zero
        // is left out to avoid dividing by it.
        if (d != 0 && n > kMaxElements / d)
            throw shift_error("Initializer '" + t.name() + "' has too many elements");
        n *= d;
    }
    return n;
}

// A non-negative whole number of an external data entry.
std::int64_t external_number(const TensorProto& t, const std::string& key, const std::string& value)
{
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The number must use up the whole text: "12k", an empty value and one too large for 64 bits
    // are all refused.
    if (ec != std::errc() || end != value.data() + value.size() || v < 0)
        throw shift_error("Initializer '" + t.name() + "' has an invalid external data " + key);
    return v;
}

// A location inside the model's folder; anything reaching outside it (an
// absolute path or "..") is refused rather than read.
QString external_path(const TensorProto& t, const QString& base_dir, std::int64_t* offset, std::int64_t* length)
{
    QString location;
    *offset = 0;
    *length = -1;
    // Entries may come in any order; a repeated key takes its last value and unknown keys are
    // ignored. Without a length, -1 stays and stands for "up to the end of the file".
    for (const auto& entry : t.external_data()) {
        if (entry.key() == "location")
            location = QString::fromStdString(entry.value());
        else if (entry.key() == "offset")
            *offset = external_number(t, "offset", entry.value());
        else if (entry.key() == "length")
            *length = external_number(t, "length", entry.value());
    }
    if (location.isEmpty())
        throw shift_error("Initializer '" + t.name() + "' names no external data file");
    // Cleaning comes first so that steps hidden in the middle show up at the front: "a/../../b"
    // becomes "../b" and is refused. A plain name such as "..data" still passes.
    const QString cleaned = QDir::cleanPath(location);
    if (QDir::isAbsolutePath(cleaned) || cleaned == QStringLiteral("..") || cleaned.startsWith(QStringLiteral("../")))
        throw shift_error("Initializer '" + t.name() + "' points outside the model folder");
    return QDir(base_dir).filePath(cleaned);
}

std::string read_external(const TensorProto& t, const QString& base_dir)
{
    std::int64_t offset = 0;
    std::int64_t length = -1;
    const QString path = external_path(t, base_dir, &offset, &length);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw shift_error("Cannot open external data of initializer '" + t.name() + "': " + f.errorString().toStdString());
    // The order matters: once offset <= size is known, size - offset cannot be negative, and
    // comparing length with it avoids the overflow that offset + length could have.
    if (offset > f.size() || (length >= 0 && length > f.size() - offset) || !f.seek(offset))
        throw shift_error("External data of initializer '" + t.name() + "' lies outside its file");
    const QByteArray data = length < 0 ? f.readAll() : f.read(length);
    if (length >= 0 && data.size() != length)
        throw shift_error("External data of initializer '" + t.name() + "' is shorter than stated");
    return data.toStdString();
}

// Raw little-endian bytes of the tensor, whichever field holds them; raw
// bytes are taken out of the tensor (it is replaced afterwards), not copied:
// a text model carries hundreds of megabytes of them.
template <class T, class Field>
std::string bytes_of(TensorProto& t, const Field& field, std::int64_t count, const QString& base_dir)
{
    std::string raw;
    // External storage is asked about first, then raw bytes; only a tensor with neither is read
    // from its typed field.
    if (t.data_location() == TensorProto::EXTERNAL)
        raw = read_external(t, base_dir);
    else if (t.has_raw_data())
        raw = std::move(*t.mutable_raw_data());
    else {
        // The typed field may be wider than T: 16-bit floats sit in int32 entries, and the cast
        // keeps their low 16 bits, which are the bit pattern.
        raw.resize(static_cast<size_t>(field.size()) * sizeof(T));
        for (int i = 0; i < field.size(); ++i) {
            const T v = static_cast<T>(field.Get(i));
            std::memcpy(raw.data() + static_cast<size_t>(i) * sizeof(T), &v, sizeof(T));
        }
    }
    // Makes the bytes agree with the dimensions before any arithmetic: a 2 x 3 float tensor must
    // hold 24 bytes.
    if (raw.size() != static_cast<size_t>(count) * sizeof(T) && !(count == 0 && raw.empty()))
        throw shift_error("Initializer '" + t.name() + "' holds " + std::to_string(raw.size())
                          + " bytes for " + std::to_string(count) + " elements");
    return raw;
}

// Values go through memcpy because a string's buffer is not promised to be aligned for T. The size
// must be a multiple of sizeof(T), which the check in bytes_of ensures; a remainder would be left
// unshifted.
template <class T, class Op>
void apply(std::string& raw, Op op)
{
    const size_t n = raw.size() / sizeof(T);
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
        v = op(v);
        std::memcpy(raw.data() + i * sizeof(T), &v, sizeof(T));
    }
}

// Empties the raw bytes of `t`, so it can be called only once per tensor, and the caller has to
// replace the tensor afterwards.
std::string shifted_raw(TensorProto& t, double offset, const QString& base_dir)
{
    const std::int64_t count = element_count(t);
    switch (t.data_type()) {
    case TensorProto::FLOAT: {
        auto raw = bytes_of<float>(t, t.float_data(), count, base_dir);
        const float off = static_cast<float>(offset);
        apply<float>(raw, [off](float v) { return v - off; });
        return raw;
    }
    case TensorProto::DOUBLE: {
        auto raw = bytes_of<double>(t, t.double_data(), count, base_dir);
        apply<double>(raw, [offset](double v) { return v - offset; });
        return raw;
    }
    case TensorProto::FLOAT16: {
        auto raw = bytes_of<std::uint16_t>(t, t.int32_data(), count, base_dir);
        // The offset is rounded to half precision first, so 0.1 is taken as about 0.099976. The
        // subtraction then runs in float and its result is rounded to half precision again.
        const float off = Ort::Float16_t(static_cast<float>(offset)).ToFloat();
        apply<std::uint16_t>(raw, [off](std::uint16_t bits) {
            return Ort::Float16_t(Ort::Float16_t::FromBits(bits).ToFloat() - off).val;
        });
        return raw;
    }
    case TensorProto::BFLOAT16: {
        // Same storage as FLOAT16 but another bit layout, so the two cases must not be merged:
        // each needs its own conversion type.
        auto raw = bytes_of<std::uint16_t>(t, t.int32_data(), count, base_dir);
        const float off = Ort::BFloat16_t(static_cast<float>(offset)).ToFloat();
        apply<std::uint16_t>(raw, [off](std::uint16_t bits) {
            return Ort::BFloat16_t(Ort::BFloat16_t::FromBits(bits).ToFloat() - off).val;
        });
        return raw;
    }
    case TensorProto::COMPLEX64: {
        // An element is stored as two floats, real then imaginary, hence twice the count. The
        // limit in element_count leaves room for this doubling.
        auto raw = bytes_of<float>(t, t.float_data(), count * 2, base_dir);
        const float off = static_cast<float>(offset);
        // Subtracting a real number changes the real part only: 3+4i less 1 is 2+4i.
        apply<std::complex<float>>(raw, [off](std::complex<float> v) { return v - off; });
        return raw;
    }
    case TensorProto::COMPLEX128: {
        auto raw = bytes_of<double>(t, t.double_data(), count * 2, base_dir);
        apply<std::complex<double>>(raw, [offset](std::complex<double> v) { return v - offset; });
        return raw;
    }
    default:
        // Integer, boolean and string tensors end here, so a single int64 initializer makes the
        // whole shift fail rather than being passed through unchanged.
        throw shift_error("Initializer '" + t.name() + "' of element type " + type_name(t.data_type())
                          + " cannot take the weight shift");
    }
}

}  // namespace

std::string read_model_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read model file " + path.toStdString() + ": " + f.errorString().toStdString());
    // Straight into the string that is returned: reading into a growing
    // buffer and converting it made three copies of a model of hundreds of
    // megabytes, each in fresh memory.
    std::string bytes(static_cast<size_t>(f.size()), '\0');
    qint64 done = 0;
    while (done < f.size()) {
        // A read may return less than was asked for, so the loop continues from `done`. A result
        // of 0 before the expected size means the file has become shorter; a negative one is a
        // read error.
        const qint64 got = f.read(bytes.data() + done, f.size() - done);
        if (got <= 0)
            throw std::runtime_error("Cannot read model file " + path.toStdString() + ": "
                                     + (got < 0 ? f.errorString().toStdString() : std::string("it ends early")));
        done += got;
    }
    return bytes;
}

namespace {

std::string shift_parsed(const char* data, size_t size, double offset, const QString& base_dir)
{
    onnx::ModelProto model;
    // ParseFromArray takes its size as an int, so larger input is refused before the cast could
    // cut the number down.
    if (size > size_t(std::numeric_limits<int>::max()) || !model.ParseFromArray(data, int(size)))
        throw std::runtime_error("The model file is not a valid ONNX model");
    auto* graph = model.mutable_graph();
    for (int i = 0; i < graph->initializer_size(); ++i) {
        TensorProto& old_tensor = *graph->mutable_initializer(i);
        // Only name, dimensions and type are carried over. The old external location is left
        // behind on purpose of the format: a tensor marked external would be looked up in its file
        // again instead of in the raw bytes set here.
        TensorProto fresh;
        fresh.set_name(old_tensor.name());
        fresh.mutable_dims()->CopyFrom(old_tensor.dims());
        fresh.set_data_type(old_tensor.data_type());
        fresh.set_raw_data(shifted_raw(old_tensor, offset, base_dir));
        // Exchanges the contents without copying the weights; the old tensor is freed with `fresh`
        // at the end of each turn.
        graph->mutable_initializer(i)->Swap(&fresh);
    }
    std::string out;
    // Protobuf cannot serialise a message over 2 GB, a size that taking in external weights can
    // reach even when the model file itself is small.
    if (!model.SerializeToString(&out))
        throw std::runtime_error("The shifted model could not be serialised");
    return out;
}

}  // namespace

// `base_dir` is used only to find external weight files; `model_bytes` is left unchanged.
std::string shift_model_bytes(const std::string& model_bytes, double offset, const QString& base_dir)
{
    return shift_parsed(model_bytes.data(), model_bytes.size(), offset, base_dir);
}

std::string read_shifted_model(const QString& path, double offset)
{
    // Parsed from the file's cached pages where it can be mapped: one copy
    // of the model fewer.
    QFile f(path);
    // An empty file cannot be mapped and takes the ordinary way below, as does one that fails to
    // open, so that read_model_file reports the error with the path.
    if (f.open(QIODevice::ReadOnly) && f.size() > 0) {
        // The mapping lasts as long as `f`, and shift_parsed returns a string of its own, so
        // nothing points into the mapping after the return.
        if (const uchar* mapped = f.map(0, f.size()))
            return shift_parsed(reinterpret_cast<const char*>(mapped), size_t(f.size()), offset,
                                QFileInfo(path).absolutePath());
    }
    return shift_model_bytes(read_model_file(path), offset, QFileInfo(path).absolutePath());
}

}  // namespace oriventa::model_inference
