/*
 * Decodes an HTTP chunked body that arrives in pieces of any size. feed hands runs of chunk data
 * straight to the sink and passes each framing byte to step, which leads from size line to data,
 * line end and next size, and after a zero size through the trailer to Done. The state lives in
 * the object, so a piece may end anywhere, even between CR and LF. A false result means that the
 * sink refused or, with malformed_ set, that the framing was wrong.
 */
#include "modules/libs/download/chunked_body.h"

#include "platform/hex_digit.h"

#include <algorithm>
#include <limits>

bool ChunkedBody::feed(const char* p, std::size_t n, Sink& sink)
{
    std::size_t i = 0;
    while (i < n) {
        if (state_ == State::Done)
            return true;  // what follows the body is not the file's
        if (state_ == State::Data) {
            // left_ is above zero here because a zero size leads to the trailer instead, so each
            // pass makes progress.
            const qint64 take = std::min<qint64>(left_, qint64(n - i));
            if (!sink.data(p + i, take))
                return false;
            i += std::size_t(take);
            left_ -= take;
            if (left_ == 0)
                state_ = State::DataCr;
            continue;
        }
        if (!step(p[i++], sink))
            return false;
    }
    return true;
}

bool ChunkedBody::bad()
{
    malformed_ = true;
    return false;
}

// A line of exactly the limit still passes. next_size resets this count for each size line, while
// the trailer count runs on over all trailer lines.
bool ChunkedBody::count_line()
{
    return ++line_bytes_ > kMaxChunkLineBytes ? bad() : true;
}

bool ChunkedBody::count_trailer()
{
    return ++trailer_bytes_ > kMaxTrailerBytes ? bad() : true;
}

bool ChunkedBody::size_line_end(Sink& sink)
{
    if (size_ == 0) {
        state_ = State::Trailer;
        return true;
    }
    if (!sink.chunk_size(size_))
        return false;
    left_ = size_;
    state_ = State::Data;
    return true;
}

bool ChunkedBody::after_size(char c, Sink& sink)
{
    switch (c) {
    case ' ':
    case '\t': state_ = State::SizeBlank; return count_line();
    case ';': state_ = State::Extension; return count_line();
    case '\r': state_ = State::SizeLf; return count_line();
    case '\n': return size_line_end(sink);
    default: return bad();
    }
}

void ChunkedBody::next_size()
{
    state_ = State::Size;
    size_ = 0;
    digits_ = 0;
    line_bytes_ = 0;
}

bool ChunkedBody::step(char c, Sink& sink)
{
    switch (state_) {
    case State::Size: {
        const int digit = oriventa::hex_digit(c);
        if (digit < 0)
            return digits_ == 0 ? bad() : after_size(c, sink);
        // A size up to max >> 4 can take one more digit: (2^59 - 1) * 16 + 15 is exactly the
        // qint64 maximum. The digit limit also bounds leading zeros. "1A" gives 1, then 1 * 16 +
        // 10 = 26.
        if (++digits_ > 16 || size_ > (std::numeric_limits<qint64>::max() >> 4))
            return bad();
        size_ = size_ * 16 + digit;
        return count_line();
    }
    case State::SizeBlank:
        return after_size(c, sink);
    case State::Extension:
        if (c == '\r') {
            state_ = State::SizeLf;
            return count_line();
        }
        if (c == '\n')
            return size_line_end(sink);
        // Where char is signed, bytes from 0x80 up would be negative and so fall below 0x20; the
        // cast lets them pass.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return bad();
        return count_line();
    case State::SizeLf:
        return c == '\n' ? size_line_end(sink) : bad();
    case State::DataCr:
        if (c == '\r') {
            state_ = State::DataLf;
            return true;
        }
        if (c != '\n')
            return bad();
        next_size();
        return true;
    case State::DataLf:
        if (c != '\n')
            return bad();
        next_size();
        return true;
    case State::Trailer:
        if (c == '\n') {
            state_ = State::Done;
            return true;
        }
        // At the start of a line a CR can only begin the closing blank line; any other byte opens
        // a trailer field, which is skipped unread.
        state_ = c == '\r' ? State::TrailerLf : State::TrailerLine;
        return count_trailer();
    case State::TrailerLine:
        if (c == '\n')
            state_ = State::Trailer;
        return count_trailer();
    case State::TrailerLf:
        if (c != '\n')
            return bad();
        state_ = State::Done;
        return true;
    // feed deals with both states itself, so step does not meet them.
    case State::Data:
    case State::Done:
        break;
    }
    return true;
}
