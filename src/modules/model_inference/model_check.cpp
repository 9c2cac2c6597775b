#include "modules/model_inference/model_check.h"

#include "modules/app_settings/app_settings.h"
#include "modules/model_inference/fernet.h"
#include "platform/file_primitives.h"
#include "platform/read_pace.h"

#include <onnx/onnx_pb.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oriventa::model_inference {
namespace {

namespace pb = google::protobuf;
using Wire = pb::internal::WireFormatLite;

// As deep as protobuf's own parser lets messages nest.
constexpr int kMaxDepth = 100;

// The file's bytes from its start, a piece at a time, with pread(); a skip
// reads nothing. A stop or a read error ends the stream, and says which.
class FileStream final : public pb::io::ZeroCopyInputStream {
public:
    FileStream(int fd, qint64 size, const std::function<bool()>& stopped) : fd_(fd), size_(size), stopped_(stopped) {}

    bool Next(const void** data, int* size) override
    {
        if (backed_up_ > 0) {
            *data = buffer_.data() + (filled_ - backed_up_);
            *size = backed_up_;
            position_ += backed_up_;
            backed_up_ = 0;
            return true;
        }
        if (halted() || position_ >= size_)
            return false;
        const qint64 want = std::min<qint64>(qint64(pace_.size()), size_ - position_);
        buffer_.resize(std::size_t(want));
        ssize_t got = -1;
        do {
            const auto read_from = std::chrono::steady_clock::now();
            got = ::pread(fd_, buffer_.data(), std::size_t(want), position_);
            pace_.took(got, std::chrono::steady_clock::now() - read_from);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error_ = errno;
            return false;
        }
        if (got == 0) {
            // Shorter than it was when the check began.
            size_ = position_;
            return false;
        }
        filled_ = int(got);
        position_ += got;
        *data = buffer_.data();
        *size = filled_;
        return true;
    }
    void BackUp(int count) override
    {
        backed_up_ = count;
        position_ -= count;
    }
    bool Skip(int count) override
    {
        if (halted())
            return false;
        const int from_buffer = std::min(count, backed_up_);
        backed_up_ -= from_buffer;
        position_ += from_buffer;
        count -= from_buffer;
        if (position_ + count > size_) {
            position_ = size_;
            return false;
        }
        position_ += count;
        return true;
    }
    int64_t ByteCount() const override { return position_; }

    bool stopped() const { return stopped_now_; }
    int error() const { return error_; }

private:
    bool halted()
    {
        if (!stopped_now_ && stopped_ && stopped_())
            stopped_now_ = true;
        return stopped_now_ || error_ != 0;
    }

    const int fd_;
    qint64 size_;
    const std::function<bool()>& stopped_;
    files::ReadPace pace_;
    std::string buffer_;
    int filled_ = 0;
    int backed_up_ = 0;
    qint64 position_ = 0;
    bool stopped_now_ = false;
    int error_ = 0;
};

// The plain bytes of the token the file holds, decrypted as they are read.
// They count only once the stream has ended without failed(): only then has
// the signature held over every byte read.
class PlainStream final : public pb::io::ZeroCopyInputStream {
public:
    PlainStream(FileStream& file, const std::string& key) : file_(file), token_(key, fernet::TokenReader::Mode::Decrypt) {}

    bool Next(const void** data, int* size) override
    {
        if (backed_up_ > 0) {
            *data = plain_.data() + (plain_.size() - std::size_t(backed_up_));
            *size = backed_up_;
            position_ += backed_up_;
            backed_up_ = 0;
            return true;
        }
        plain_.clear();
        while (plain_.empty() && !ended_) {
            const void* text = nullptr;
            int length = 0;
            if (!file_.Next(&text, &length)) {
                ended_ = true;
                if (file_.stopped() || file_.error() != 0 || !token_.finish(&plain_))
                    failed_ = true;
                break;
            }
            if (!token_.feed(std::string_view(static_cast<const char*>(text), std::size_t(length)), &plain_)) {
                ended_ = failed_ = true;
                plain_.clear();
            }
        }
        if (failed_ || plain_.empty())
            return false;
        position_ += qint64(plain_.size());
        *data = plain_.data();
        *size = int(plain_.size());
        return true;
    }
    void BackUp(int count) override
    {
        backed_up_ = count;
        position_ -= count;
    }
    bool Skip(int count) override
    {
        while (count > 0) {
            const void* data = nullptr;
            int size = 0;
            if (!Next(&data, &size))
                return false;
            if (size > count) {
                BackUp(size - count);
                return true;
            }
            count -= size;
        }
        return true;
    }
    int64_t ByteCount() const override { return position_; }

    // To its end, whatever the walk left unread: a model followed by bytes
    // it does not hold is not the file its signature covers.
    bool drain()
    {
        const void* data = nullptr;
        int size = 0;
        while (Next(&data, &size)) {
        }
        return ended_ && !failed_;
    }
    bool failed() const { return failed_; }
    std::string error() const { return token_.error(); }

private:
    FileStream& file_;
    fernet::TokenReader token_;
    std::string plain_;
    int backed_up_ = 0;
    qint64 position_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// What the walk counts on its way: what the program needs of a model.
struct Shape {
    bool graph = false;
    int nodes = 0;
    int outputs = 0;
    int opsets = 0;
};

struct Fields {
    const pb::Descriptor* model = onnx::ModelProto::descriptor();
    const pb::Descriptor* graph_type = onnx::GraphProto::descriptor();
    const pb::FieldDescriptor* graph = model->FindFieldByName("graph");
    const pb::FieldDescriptor* opset_import = model->FindFieldByName("opset_import");
    const pb::FieldDescriptor* node = graph_type->FindFieldByName("node");
    const pb::FieldDescriptor* output = graph_type->FindFieldByName("output");
};

bool is_varint_type(pb::FieldDescriptor::Type type)
{
    switch (type) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_BOOL:
    case pb::FieldDescriptor::TYPE_ENUM: return true;
    default: return false;
    }
}

// The framing is read byte by byte as protobuf's own parser reads it (not
// as CodedInputStream does, which takes overlong varints and cuts them to
// 32 bits): a tag in at most 5 bytes, a length in at most 5 that stays
// below 2 GiB, a number in at most 10.
bool read_varint(pb::io::CodedInputStream& in, int max_bytes, std::uint64_t* value)
{
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
        std::uint8_t byte = 0;
        if (!in.ReadRaw(&byte, 1))
            return false;
        v |= std::uint64_t(byte & 0x7f) << (7 * i);
        if (byte < 0x80) {
            *value = v;
            return true;
        }
    }
    return false;
}

bool read_tag(pb::io::CodedInputStream& in, std::uint32_t* tag)
{
    std::uint64_t v = 0;
    if (!read_varint(in, 5, &v))
        return false;
    *tag = std::uint32_t(v);
    return true;
}

// A length that fits in what is left of the message around it (a limit
// pushed past that one would be cut to it, and the fault go unseen).
bool read_length(pb::io::CodedInputStream& in, int* length)
{
    std::uint64_t v = 0;
    // protobuf keeps 16 bytes of room below the largest int.
    if (!read_varint(in, 5, &v) || v > std::uint64_t(std::numeric_limits<int>::max() - 16))
        return false;
    const int left = in.BytesUntilLimit();
    if (left >= 0 && v > std::uint64_t(left))
        return false;
    *length = int(v);
    return true;
}

bool skip_value(pb::io::CodedInputStream& in, std::uint32_t tag, int depth);

// The fields of a group up to its end tag, which must be of its number.
bool skip_group(pb::io::CodedInputStream& in, std::uint32_t start_tag, int depth)
{
    if (depth + 1 > kMaxDepth)
        return false;
    for (;;) {
        std::uint32_t tag = 0;
        if (!read_tag(in, &tag) || Wire::GetTagFieldNumber(tag) == 0)
            return false;
        if (Wire::GetTagWireType(tag) == Wire::WIRETYPE_END_GROUP)
            return Wire::GetTagFieldNumber(tag) == Wire::GetTagFieldNumber(start_tag);
        if (!skip_value(in, tag, depth + 1))
            return false;
    }
}

// One value framed by its wire type, kept nowhere.
bool skip_value(pb::io::CodedInputStream& in, std::uint32_t tag, int depth)
{
    std::uint64_t number = 0;
    int length = 0;
    switch (Wire::GetTagWireType(tag)) {
    case Wire::WIRETYPE_VARINT: return read_varint(in, 10, &number);
    case Wire::WIRETYPE_FIXED64: return in.Skip(8);
    case Wire::WIRETYPE_FIXED32: return in.Skip(4);
    case Wire::WIRETYPE_LENGTH_DELIMITED: return read_length(in, &length) && in.Skip(length);
    case Wire::WIRETYPE_START_GROUP: return skip_group(in, tag, depth);
    default: return false;  // an end of group where none began, or no wire type
    }
}

// A packed run of a repeated number field: varints that each end within
// it, or whole fixed-size numbers.
bool walk_packed(pb::io::CodedInputStream& in, const pb::FieldDescriptor* field)
{
    int length = 0;
    if (!read_length(in, &length))
        return false;
    if (!is_varint_type(field->type())) {
        const int width = (field->type() == pb::FieldDescriptor::TYPE_FIXED64 ||
                           field->type() == pb::FieldDescriptor::TYPE_SFIXED64 ||
                           field->type() == pb::FieldDescriptor::TYPE_DOUBLE)
                              ? 8
                              : 4;
        return length % width == 0 && in.Skip(length);
    }
    const auto limit = in.PushLimit(length);
    std::uint64_t value = 0;
    while (in.BytesUntilLimit() > 0)
        if (!read_varint(in, 10, &value))
            return false;
    in.PopLimit(limit);
    return true;
}

// Walks one message of `type` to the end of the input or of its limit, as
// protobuf's parser reads it: every field well framed, every nested message
// of a known field a message of its type, no deeper than the parser goes;
// bytes are stepped over, never kept.
bool walk(pb::io::CodedInputStream& in, const pb::Descriptor* type, int depth, const Fields& f, Shape& shape)
{
    for (;;) {
        // The end of the input, or of the nested message's limit, ends the
        // message; a nested one must end at its limit.
        const void* ahead = nullptr;
        int ahead_size = 0;
        if (!in.GetDirectBufferPointer(&ahead, &ahead_size))
            return depth == 0 || in.BytesUntilLimit() == 0;
        std::uint32_t tag = 0;
        // A tag of field number 0 (a zero among them) is a fault, as is an
        // end of group where no group began.
        if (!read_tag(in, &tag) || Wire::GetTagFieldNumber(tag) == 0 ||
            Wire::GetTagWireType(tag) == Wire::WIRETYPE_END_GROUP)
            return false;
        const pb::FieldDescriptor* field = type->FindFieldByNumber(Wire::GetTagFieldNumber(tag));
        const Wire::WireType wire = Wire::GetTagWireType(tag);
        if (field && field->type() == pb::FieldDescriptor::TYPE_MESSAGE && wire == Wire::WIRETYPE_LENGTH_DELIMITED) {
            int length = 0;
            if (depth + 1 > kMaxDepth || !read_length(in, &length))
                return false;
            if (depth == 0 && field == f.graph)
                shape.graph = true;
            else if (depth == 0 && field == f.opset_import)
                ++shape.opsets;
            else if (depth == 1 && field == f.node)
                ++shape.nodes;
            else if (depth == 1 && field == f.output)
                ++shape.outputs;
            const auto limit = in.PushLimit(length);
            // The end of the input before the end of the limit is a message
            // cut short, though it ends between two fields.
            if (!walk(in, field->message_type(), depth + 1, f, shape) || in.BytesUntilLimit() != 0)
                return false;
            in.PopLimit(limit);
            continue;
        }
        if (field && field->is_packable() && wire == Wire::WIRETYPE_LENGTH_DELIMITED) {
            if (!walk_packed(in, field))
                return false;
            continue;
        }
        // A scalar, bytes, or a field this model version does not know
        // (kept as unknown by protobuf): framed by its wire type.
        if (!skip_value(in, tag, depth))
            return false;
    }
}

std::string read_failure(int err)
{
    return "cannot be read: " + files::errno_text(err);
}

}  // namespace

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

std::string model_file_problem(int fd, const std::string& key, const std::function<bool()>& stopped)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return read_failure(errno);
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_size <= 0)
        return "is empty";
    const qint64 size = st.st_size;

    if (!key.empty()) {
        // Nothing of a protected file is used before its signature holds
        // over every byte.
        FileStream text(fd, size, stopped);
        fernet::TokenReader verify(key, fernet::TokenReader::Mode::Verify);
        const void* data = nullptr;
        int length = 0;
        bool bad = false;
        while (!bad && text.Next(&data, &length))
            bad = !verify.feed(std::string_view(static_cast<const char*>(data), std::size_t(length)), nullptr);
        if (text.stopped())
            return kModelCheckStopped;
        if (text.error() != 0)
            return read_failure(text.error());
        if (bad || !verify.finish(nullptr))
            return "does not decrypt under its key: " + verify.error();
        // Base64 holds 3 bytes in 4 characters: a token whose plain bytes
        // could pass 2 GiB holds no model protobuf can read.
        if (size / 4 * 3 > qint64(std::numeric_limits<int>::max()) + 64)
            return "is larger than an ONNX model can be";
    } else if (size > qint64(std::numeric_limits<int>::max())) {
        return "is larger than an ONNX model can be";
    }

    FileStream file(fd, size, stopped);
    std::unique_ptr<PlainStream> plain;
    pb::io::ZeroCopyInputStream* source = &file;
    if (!key.empty()) {
        plain = std::make_unique<PlainStream>(file, key);
        source = plain.get();
    }
    const Fields fields;
    Shape shape;
    bool framed = false;
    {
        pb::io::CodedInputStream in(source);
        framed = walk(in, fields.model, 0, fields, shape);
    }
    const bool whole = !plain || plain->drain();
    if (file.stopped())
        return kModelCheckStopped;
    if (file.error() != 0)
        return read_failure(file.error());
    if (!whole)
        return "does not decrypt under its key: " +
               (plain->error().empty() ? std::string("changed while it was read") : plain->error());
    if (!framed)
        return "is not a valid ONNX model";
    if (!shape.graph || shape.nodes == 0 || shape.outputs == 0)
        return "holds no graph of nodes";
    if (shape.opsets == 0)
        return "names no operator set";
    return {};
}

std::string model_file_problem(const QString& file, const std::string& key)
{
    const QByteArray name = QFile::encodeName(file);
    const files::Opened opened = files::open_regular(AT_FDCWD, name.constData(), O_RDONLY | O_NOCTTY);
    if (!opened)
        return "cannot be read: " + files::failure_text(opened);
    return model_file_problem(opened.fd.get(), key);
}

}  // namespace oriventa::model_inference
