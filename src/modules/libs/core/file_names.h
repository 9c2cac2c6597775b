#pragma once
// Names of files that the program makes beside the user's own: numbered
// names for a copy that must not replace a file ("photo (2).jpg"), and
// temporary names for a copy under way. Both are held to the longest name
// the target folder accepts (255 bytes on the usual Linux file systems), so
// a file whose own name is close to that limit can still be copied: its
// name is shortened, by whole characters, before the number or the
// temporary tail.

#include <QString>

// The longest file name, in bytes, that `folder` accepts (255 when the file
// system does not say).
int longest_file_name(const QString& folder);

// `stem` + `tail`, with `stem` shortened by whole characters from its end
// until the file-system form of the whole fits in `max_bytes`. `tail` is
// kept whole.
QString fit_file_name(const QString& stem, const QString& tail, int max_bytes);

// "name (n).ext" for n >= 2 (the extension is the text after the last dot
// that is neither the name's first nor its last character); `file_name`
// itself for n <= 1. The name part is shortened when the whole would pass
// `max_bytes`.
QString numbered_name(const QString& file_name, int n, int max_bytes = 255);

// A hidden temporary name for a copy of `file_name` under way:
// ".<name>.<16 hex digits>.part", the name shortened to fit `max_bytes`.
QString temporary_name(const QString& file_name, quint64 random, int max_bytes = 255);
