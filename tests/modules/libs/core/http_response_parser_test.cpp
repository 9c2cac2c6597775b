/*
 * Feeds canned replies to the response parser, whole and byte by byte, and checks when it reports
 * completion, an error, the status and the body.
 */
#include "modules/libs/core/http_response_parser.h"

#include <gtest/gtest.h>

namespace {

struct StatusCase {
    const char* reply;
    bool accepted;
    int status;
};

TEST(HttpResponseParser, StatusLineNeedsThreeDigitsFrom100)
{
    // -12 and the padded 42 are three characters that a lenient number conversion would accept,
    // and 002 has three digits but lies below 100. A rejected reply leaves the status at 0.
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 404},
        {"HTTP/1.1 002 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"HTTP/1.1 -12 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"HTTP/1.1  42 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"HTTP/1.1 20\r\nContent-Length: 0\r\n\r\n", false, 0},
    };
    for (const StatusCase& c : cases) {
        ResponseParser parser;
        const bool complete = parser.feed(QByteArray(c.reply));
        EXPECT_EQ(complete, c.accepted) << c.reply;
        EXPECT_EQ(parser.bad(), !c.accepted) << c.reply;
        EXPECT_EQ(parser.status(), c.status) << c.reply;
    }
}

TEST(HttpResponseParser, ChunkedBodyArrivingInPieces)
{
    const QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    ResponseParser parser;
    bool complete = false;
    // One byte per call splits the headers, size lines and chunk data at each possible point, so
    // parsing must carry over between calls.
    for (qsizetype i = 0; i < reply.size() && !complete; ++i)
        complete = parser.feed(reply.mid(i, 1));
    EXPECT_TRUE(complete);
    EXPECT_EQ(parser.body(), QByteArray("hello world"));
}

} // namespace
