#pragma once
// What the update windows read of the version check's `update_data`, and the
// rules for the package file: its name, its place and its digest.

#include "modules/settings/setting_manager.h"  // Json

#include <QString>
#include <QUrl>

#include <optional>

namespace update_offer {

// "3.1.0" for a text, the number's ordinary form for a number, "" otherwise.
QString version_text(const Json& value);
// The release notes: a text, or "" for anything else.
QString description_text(const Json& value);

// The package's file name: the last segment of the address's path, without
// the query. A name that is empty, "." or "..", or that holds a separator
// (also one written %2F), is refused with `problem` set.
QString package_file_name(const QUrl& url, QString* problem);

struct Package {
    QUrl url;
    QString md5;        // 32 hexadecimal characters, as given
    QString file_name;  // from package_file_name()
    qint64 size = -1;   // the package's size in bytes when the offer names it
};

// The download address (http or https, with a host) and the digest of
// `update_data`; nullopt with `problem` set when either is missing or
// unusable. A "size" that is a whole number of bytes above 0 is the
// package's size; anything else there is passed over.
std::optional<Package> read_package(const Json& update_data, QString* problem);

// Digests compare as hexadecimal numbers: letter case does not count.
bool md5_matches(const QString& actual, const QString& expected);

} // namespace update_offer
