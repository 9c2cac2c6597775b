// The HTTP/1.1 reply parser, fed the way a socket delivers: the stream in
// slices of arbitrary sizes, then possibly the end of the connection.
#include "fuzz_support.h"
#include "modules/libs/core/http_response_parser.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool close_at_end = input.ConsumeBool();
    ResponseParser parser;
    bool complete = false;
    while (input.remaining_bytes() > 0 && !complete && !parser.bad()) {
        const size_t slice = input.ConsumeIntegralInRange<size_t>(1, 64);
        const std::string part = input.ConsumeBytesAsString(slice);
        complete = parser.feed(QByteArray(part.data(), static_cast<qsizetype>(part.size())));
    }
    if (!complete && !parser.bad() && close_at_end)
        complete = parser.finish_at_close();
    if (complete && parser.bad())
        fuzz_support::invariant_broken("a reply is both complete and bad");
    if (complete && (parser.status() < 200 || parser.status() > 999))
        fuzz_support::invariant_broken("complete reply with status", std::to_string(parser.status()));
    return 0;
}
