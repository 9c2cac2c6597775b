#pragma once
// Messages between processes: a CBOR value tree (maps, lists, integers,
// floats, texts, byte arrays, booleans, null) plus out-of-line attachments
// that carry pixel data without re-encoding it.
//
// 64-bit identifiers travel as CBOR integers (QCborValue(qint64)) and are read
// back with toInteger(); they never pass through a double. A picture is a
// tagged array [width, height, attachment index] in the tree; its pixels are
// the attachment, rows from the top, three bytes per pixel (R, G, B), no row
// padding, so it arrives bit for bit.
//
// Everything read from another process is validated before use: the framing
// (frame_io_p.h), picture references (`picture`), and the fields of a map
// (CborFields).

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QList>
#include <QString>

#include <optional>

struct RgbPicture {
    int width = 0;
    int height = 0;
    QByteArray pixels; // width * height * 3 bytes

    bool is_valid() const;
};

// Largest side a picture on a queue may have; larger ones are refused.
constexpr int kMaxPictureSide = 65535;
// CBOR tag that marks a picture reference inside a message body.
constexpr quint64 kPictureTag = 0x4f52'5650;

class WorkerMessage {
public:
    WorkerMessage() = default;
    explicit WorkerMessage(QCborValue body) : body(std::move(body)) {}

    QCborValue body;
    // When not empty: the body's CBOR bytes as the sender already wrote them,
    // sent instead of `body` (the receiver decodes them into `body` as
    // always). A long reply written straight into CBOR saves building its
    // value tree only to encode it.
    QByteArray body_cbor;
    QList<QByteArray> attachments;

    // Adds the picture's pixels as an attachment; put the returned value into
    // the body where the picture belongs.
    QCborValue attach_picture(const RgbPicture& picture);

    // Reads a picture reference of this message. nullopt and an error text when
    // the value is no picture reference or its size does not match its pixels.
    std::optional<RgbPicture> picture(const QCborValue& ref, QString* error) const;
};

// Typed, validated access to the fields of a received map. The first problem
// is kept in `error()` (prefixed with the context) and every later read
// returns a neutral value, so a receiver reads all fields and checks once.
class CborFields {
public:
    CborFields(const QCborValue& value, QString context);

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    const QCborMap& map() const { return map_; }

    bool has(const QString& key) const;
    QString text(const QString& key);
    bool boolean(const QString& key);
    qint64 integer(const QString& key, qint64 min, qint64 max);
    double number(const QString& key); // integer or float
    QCborArray array(const QString& key);
    QCborMap submap(const QString& key);
    // A list whose every element is text.
    QStringList text_list(const QString& key);

    void fail(const QString& message);

private:
    QCborValue need(const QString& key, QCborValue::Type type, const char* type_name);

    QCborMap map_;
    QString context_;
    QString error_;
};
