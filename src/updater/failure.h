#pragma once
// Why a step of the updater failed, said twice: in the person's words
// (Chinese, naming the reason and the file; the window and the program's
// start-up box show them) and in the log's (English, with the system's and
// libzip's own texts, which never reach the person). Every step of the
// updater that can fail fills one.

#include "platform/file_primitives.h"

#include <QString>

namespace updater {

struct Failure {
    QString shown;   // what the person reads
    QString logged;  // what the program's log keeps

    bool empty() const { return shown.isEmpty() && logged.isEmpty(); }
    // A second reason after this one (putting things back failed as well):
    // a line of its own on screen, the same line in the log.
    void add(const Failure& next);
};

// Fills `error` (when given) and returns false: the way every step fails.
bool failed(Failure* error, const QString& shown, const QString& logged);
bool failed(Failure* error, const Failure& why);

// `why` said of a part of something larger: `shown_prefix` goes before the
// person's words ("更新包中的" + "路径指向…"), `logged_prefix` before the log's.
Failure within(const QString& shown_prefix, const QString& logged_prefix, Failure why);

// The system's error `err` on `path`: "[Errno N] <the system's text>:
// '<path>'" in the log; on screen "<reason>：<path>", or with `doing` (what
// failed, "无法启动程序") "<doing>：<path>（<reason>）". Long paths are cut.
Failure errno_failure(int err, const QString& path, const QString& doing = {});

// The reason the system gives for `err`, in the person's words; an errno
// without words of its own is named by its number.
QString errno_reason(int err);

// What stands at a name when it is not a regular file ("一个管道（FIFO）").
QString kind_words(files::Kind kind);

} // namespace updater
