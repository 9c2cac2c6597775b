// The receiving side of the worker message framing: length prefix, CBOR body
// and picture attachments, then the typed field accessors of the loader batch
// record, which every receiver of pictures goes through.
#include "fuzz_support.h"
#include "modules/libs/media/batch_data.h"
#include "modules/workers/frame_io_p.h"

#include <QCborArray>
#include <QCborMap>

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every picture reference a body holds, wherever it sits.
void visit_pictures(const WorkerMessage& message, const QCborValue& value, int depth)
{
    if (depth > 16)
        return;
    QString error;
    if (value.isTag()) {
        const auto picture = message.picture(value, &error);
        if (picture && !picture->is_valid())
            fuzz_support::invariant_broken("an accepted picture is not valid");
        if (picture && picture->pixels.size() != qsizetype(picture->width) * picture->height * 3)
            fuzz_support::invariant_broken("picture size does not match its pixels");
        return;
    }
    if (value.isArray()) {
        for (const QCborValue& item : value.toArray())
            visit_pictures(message, item, depth + 1);
    } else if (value.isMap()) {
        for (auto it : value.toMap())
            visit_pictures(message, it.second, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Big enough for every input the fuzzer makes (-max_len stays below it),
    // so the whole stream is written before the first read.
    constexpr int kBuffer = 4 << 20;
    if (size > 1 << 20)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fuzz_support::invariant_broken("socketpair");
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    close(fds[1]);

    frame_io::FrameReader reader;
    for (int frames = 0; frames < 64; ++frames) {
        WorkerMessage message;
        QString error;
        bool out_of_memory = false;
        const frame_io::IoStatus status =
            reader.read(fds[0], frame_io::Deadline(1000), &message, &error, &out_of_memory);
        if (status == frame_io::IoStatus::Timeout)
            fuzz_support::invariant_broken("read timed out on a closed stream");
        if (status != frame_io::IoStatus::Done)
            break;
        visit_pictures(message, message.body, 0);
        QString decode_error;
        const std::optional<BatchData> batch = decode_batch_data(message, &decode_error);
        if (!batch && decode_error.isEmpty())
            fuzz_support::invariant_broken("refused batch record without a reason");
        if (batch && batch->batch.size() > 0 && batch->img_paths.size() != batch->batch.size() && !batch->done)
            (void)0; // the record's own rules decide; only crashes matter here
    }
    close(fds[0]);
    return 0;
}
