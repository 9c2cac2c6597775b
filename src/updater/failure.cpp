/*
 * Builds the two-sided error records and carries them upwards. A failing step makes a record with
 * errno_failure() or from its own texts, hands it to failed() and returns the resulting false;
 * within() and add() extend a record on its way. Paths are cut by shown_path() of file_ops.
 */
#include "updater/failure.h"
#include "platform/system_words.h"

#include "updater/file_ops.h"

#include <cerrno>

namespace updater {

void Failure::add(const Failure& next)
{
    const auto joined = [](const QString& first, const QString& second, const QString& between) {
        // The separator is put only between two non-empty texts, so adding to an empty record
        // leaves no leading line break or semicolon.
        return first.isEmpty() ? second : second.isEmpty() ? first : first + between + second;
    };
    shown = joined(shown, next.shown, QStringLiteral("\n"));
    // One failure is one line of the log.
    logged = joined(logged, next.logged, QStringLiteral("; "));
}

bool failed(Failure* error, const QString& shown, const QString& logged)
{
    if (error) {
        error->shown = shown;
        error->logged = logged;
    }
    return false;
}

bool failed(Failure* error, const Failure& why)
{
    if (error)
        *error = why;
    return false;
}

Failure within(const QString& shown_prefix, const QString& logged_prefix, Failure why)
{
    why.shown.prepend(shown_prefix);
    why.logged.prepend(logged_prefix);
    return why;
}

QString errno_reason(int err)
{
    return system_words::errno_reason(err);
}

Failure errno_failure(int err, const QString& path, const QString& doing)
{
    Failure f;
    f.logged = errno_text(err, path);
    // One arg() call fills all places at once, so a "%1" inside a path is not taken for a
    // placeholder.
    f.shown = doing.isEmpty() ? QStringLiteral("%1：%2").arg(errno_reason(err), shown_path(path))
                              : QStringLiteral("%1：%2（%3）").arg(doing, shown_path(path), errno_reason(err));
    return f;
}

QString kind_words(files::Kind kind)
{
    return kind == files::Kind::Other ? QStringLiteral("别的东西")
                                      : QStringLiteral("一个") + system_words::kind_noun(kind);
}

} // namespace updater
