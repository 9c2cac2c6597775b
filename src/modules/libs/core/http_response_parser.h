#pragma once
// Incremental reader of one HTTP/1.1 response, fed with whatever the socket
// delivers. Kept apart from the socket code so it can be driven directly with
// arbitrary byte streams.

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>

// Incremental reader of one HTTP/1.1 response.
class ResponseParser {
public:
    // Returns true once the whole response is in.
    bool feed(const QByteArray& data)
    {
        buffer_ += data;
        if (!head_done_ && !parse_head()) {
            return false;
        }
        if (chunked_) {
            return parse_chunks();
        }
        if (length_ >= 0) {
            if (buffer_.size() >= length_) {
                body_ = buffer_.left(length_);
                return true;
            }
            return false;
        }
        body_ = buffer_; // delimited by the end of the connection
        return false;
    }

    // The server closed the connection: complete only when the body runs to
    // the close.
    bool finish_at_close()
    {
        if (head_done_ && !chunked_ && length_ < 0) {
            body_ = buffer_;
            return true;
        }
        return false;
    }

    bool bad() const { return !error_.isEmpty(); }
    const QString& error() const { return error_; }
    int status() const { return status_; }
    const QByteArray& reason() const { return reason_; }
    const QByteArray& body() const { return body_; }

private:
    bool parse_head()
    {
        while (true) {
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) {
                return false;
            }
            const QList<QByteArray> lines = buffer_.left(end).split('\n');
            buffer_.remove(0, end + 4);
            const QByteArray status_line = lines.value(0).trimmed();
            const qsizetype first_space = status_line.indexOf(' ');
            bool ok = false;
            // The status is exactly three digits, 100 to 999: toInt alone
            // would take "-12", " 42" or "002" as well.
            const QByteArray code = first_space > 0 ? status_line.mid(first_space + 1, 3) : QByteArray();
            ok = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })
                 && code[0] != '0';
            status_ = ok ? code.toInt() : 0;
            if (!status_line.startsWith("HTTP/") || !ok) {
                error_ = QStringLiteral("Bad status line: ") + QString::fromLatin1(status_line.left(80));
                return false;
            }
            reason_ = status_line.mid(first_space + 5).trimmed();
            if (status_ >= 100 && status_ < 200) {
                continue; // an interim reply; the real one follows
            }
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon <= 0) {
                    continue;
                }
                const QByteArray name = lines[i].left(colon).trimmed().toLower();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
                    chunked_ = true;
                } else if (name == "content-length") {
                    length_ = value.toLongLong(&ok);
                    if (!ok || length_ < 0) {
                        error_ = QStringLiteral("Bad Content-Length: ") + QString::fromLatin1(value);
                        return false;
                    }
                }
            }
            head_done_ = true;
            return true;
        }
    }

    bool parse_chunks()
    {
        while (true) {
            const qsizetype line_end = buffer_.indexOf("\r\n", chunk_pos_);
            if (line_end < 0) {
                return false;
            }
            QByteArray size_text = buffer_.mid(chunk_pos_, line_end - chunk_pos_);
            size_text = size_text.left(size_text.indexOf(';') < 0 ? size_text.size() : size_text.indexOf(';'));
            bool ok = false;
            const qint64 size = size_text.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                error_ = QStringLiteral("Bad chunk size");
                return false;
            }
            if (size == 0) {
                return true; // trailers, if any, are of no interest
            }
            // Compared against what has arrived so that a size near 2^63
            // from the peer cannot overflow the sum.
            if (size > buffer_.size() - (line_end + 2) - 2) {
                return false;
            }
            body_ += buffer_.mid(line_end + 2, size);
            chunk_pos_ = line_end + 2 + size + 2;
        }
    }

    QByteArray buffer_;
    QByteArray body_;
    QByteArray reason_;
    QString error_;
    int status_ = 0;
    qint64 length_ = -1;
    qsizetype chunk_pos_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
};
