// The check of a downloaded model walks its framing without keeping its
// bytes: whatever the bytes are, it must say what protobuf's own parser (the
// one the program loads models with) and the counts on the parsed model say.
#include "fuzz_support.h"
#include "modules/model_inference/model_check.h"

#include <onnx/onnx_pb.h>

#include <climits>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string parsed_problem(const uint8_t* data, size_t size)
{
    if (size == 0)
        return "is empty";
    onnx::ModelProto model;
    if (size > size_t(INT_MAX) || !model.ParseFromArray(data, int(size)))
        return "is not a valid ONNX model";
    if (!model.has_graph() || model.graph().node_size() == 0 || model.graph().output_size() == 0)
        return "holds no graph of nodes";
    if (model.opset_import_size() == 0)
        return "names no operator set";
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = ::memfd_create("model", MFD_CLOEXEC);
    if (fd < 0)
        fuzz_support::invariant_broken("no memory file");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            fuzz_support::invariant_broken("cannot write the memory file");
        done += size_t(n);
    }
    const std::string walked = oriventa::model_inference::model_file_problem(fd, {});
    ::close(fd);
    const std::string parsed = parsed_problem(data, size);
    if (walked != parsed)
        fuzz_support::invariant_broken("the walk and protobuf's parser disagree:", walked + " / " + parsed);
    return 0;
}
