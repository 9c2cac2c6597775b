// The chunked-body parser of the downloader, driven directly. The first byte
// of an input chooses how the rest is cut into pieces, the second at which
// chunk size the sink refuses (0: never); the rest is the body as a server
// would send it. The same body is fed whole, in pieces of varying size and
// byte by byte: each way must hand the sink the same sizes and bytes and end
// the same; every byte handed on is a byte of the piece fed, never more than
// came in; and fed byte by byte, no more framing passes between two calls of
// the sink than the parser's bounds allow (an endless size line, extension
// or trailer is refused, not kept).
#include "fuzz_support.h"
#include "modules/libs/download/chunked_body.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Recorder final : ChunkedBody::Sink {
    explicit Recorder(int refuse_at) : refuse_at(refuse_at) {}

    bool chunk_size(qint64 size) override
    {
        if (size <= 0)
            fuzz_support::invariant_broken("a chunk size that is not positive", std::to_string(size));
        if (left != 0)
            fuzz_support::invariant_broken("a new chunk before the last one's bytes", std::to_string(left));
        sizes.push_back(size);
        left = size;
        framing = 0;
        if (refuse_at > 0 && int(sizes.size()) >= refuse_at) {
            refused = true;
            return false;
        }
        return true;
    }
    bool data(const char* bytes, qint64 n) override
    {
        if (n <= 0 || n > left)
            fuzz_support::invariant_broken("data beyond the chunk's size", std::to_string(n));
        if (bytes < piece || bytes + n > piece + piece_size)
            fuzz_support::invariant_broken("data that is not a byte of the piece fed");
        left -= n;
        body.append(bytes, std::size_t(n));
        framing = 0;
        return true;
    }

    const int refuse_at;
    const char* piece = nullptr;
    std::size_t piece_size = 0;
    std::vector<qint64> sizes;
    std::string body;
    qint64 left = 0;
    qint64 framing = 0;  // bytes fed since the sink's last call
    bool refused = false;
};

struct Outcome {
    std::vector<qint64> sizes;
    std::string body;
    bool ok = true;
    bool malformed = false;
    bool done = false;
};

// Two CRLFs around a size line, the size line itself, the trailers and the
// empty line after them: the most framing that may pass between two calls.
constexpr qint64 kMaxFramingBetweenCalls = 2 + ChunkedBody::kMaxChunkLineBytes + 2 + ChunkedBody::kMaxTrailerBytes + 2;

template <class NextSize>
Outcome run(const std::string& input, int refuse_at, bool count_framing, NextSize next_size)
{
    ChunkedBody parser;
    Recorder sink(refuse_at);
    Outcome out;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t n = std::min(next_size(), input.size() - at);
        const bool was_done = parser.done();
        sink.piece = input.data() + at;
        sink.piece_size = n;
        const std::size_t body_before = sink.body.size();
        out.ok = parser.feed(input.data() + at, n, sink);
        if (sink.body.size() - body_before > n)
            fuzz_support::invariant_broken("more body bytes out than in");
        if (was_done && (sink.body.size() != body_before || !out.ok))
            fuzz_support::invariant_broken("bytes after the body's end taken");
        if (count_framing && out.ok && !parser.done()) {
            // The byte was taken and was no data: framing, counted until the
            // sink's next call.
            sink.framing += qint64(n) - qint64(sink.body.size() - body_before);
            if (sink.framing > kMaxFramingBetweenCalls)
                fuzz_support::invariant_broken("framing without end accepted", std::to_string(sink.framing));
        }
        if (!out.ok) {
            if (parser.malformed() == sink.refused)
                fuzz_support::invariant_broken("a failed feed neither malformed nor refused by the sink");
            if (parser.done())
                fuzz_support::invariant_broken("a body both failed and done");
            break;
        }
        at += n;
    }
    if (sink.body.size() > input.size())
        fuzz_support::invariant_broken("more body bytes out than in");
    out.sizes = std::move(sink.sizes);
    out.body = std::move(sink.body);
    out.malformed = parser.malformed();
    out.done = parser.done();
    return out;
}

bool same(const Outcome& a, const Outcome& b)
{
    return a.sizes == b.sizes && a.body == b.body && a.ok == b.ok && a.malformed == b.malformed && a.done == b.done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    std::uint32_t state = data[0] * 2654435761u + 1u;
    const int refuse_at = data[1];
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome whole = run(input, refuse_at, false, [&] { return input.size(); });
    const Outcome pieces = run(input, refuse_at, false, [&] {
        // Sizes 1 to 4096, most of them small: a piece may end anywhere.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return std::size_t(1) + (state % 8 == 0 ? state % 4096 : state % 16);
    });
    const Outcome bytes = run(input, refuse_at, true, [] { return std::size_t(1); });
    if (!same(whole, pieces) || !same(whole, bytes))
        fuzz_support::invariant_broken("the outcome depends on how the body is cut");
    return 0;
}
