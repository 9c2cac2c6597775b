#pragma once
// A chunked HTTP/1.1 body (Transfer-Encoding: chunked) taken apart as its
// bytes come, in pieces of any size, with every line bounded. A size line is
// 1 to 16 hex digits (at most 2^63 - 1), optional blanks and extensions
// after ";", then CRLF (or LF); each chunk's data ends in CRLF (or LF); the
// last chunk (size 0) is followed by trailer lines and an empty line.
// Anything else is malformed. The parser keeps no bytes of its own: each
// chunk's data goes to the sink as it arrives.

#include <QtGlobal>

#include <cstddef>

class ChunkedBody {
public:
    // One chunk size line with its extensions.
    static constexpr int kMaxChunkLineBytes = 4096;
    // The trailer lines after the last chunk together.
    static constexpr qint64 kMaxTrailerBytes = qint64(64) << 10;

    // Where the body goes. Either call returning false stops the feed.
    class Sink {
    public:
        // The size of the next chunk, before its first byte (never 0).
        virtual bool chunk_size(qint64 size) = 0;
        // Bytes of the chunk's data, in order (n > 0).
        virtual bool data(const char* bytes, qint64 n) = 0;

    protected:
        ~Sink() = default;
    };

    // Takes the next `n` bytes of the body. False when the framing is
    // malformed (malformed() is then true) or the sink refused; the body
    // must then be given up. Bytes after the body's end are ignored.
    bool feed(const char* p, std::size_t n, Sink& sink);

    bool malformed() const { return malformed_; }
    // The last chunk, its trailers and the empty line after them have come.
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Size, SizeBlank, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLine, TrailerLf, Done };

    bool bad();
    bool count_line();
    bool count_trailer();
    bool size_line_end(Sink& sink);
    bool after_size(char c, Sink& sink);
    void next_size();
    bool step(char c, Sink& sink);

    State state_ = State::Size;
    qint64 size_ = 0;
    int digits_ = 0;
    int line_bytes_ = 0;
    qint64 left_ = 0;
    qint64 trailer_bytes_ = 0;
    bool malformed_ = false;
};
