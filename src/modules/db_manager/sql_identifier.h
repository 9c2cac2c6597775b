#pragma once
// Table, column and index names cannot be bound as parameters; the few that
// are spliced into statements must first pass this check.

#include <QString>
#include <QStringView>

// Letters, digits and underscores, not starting with a digit.
inline bool is_plain_identifier(QStringView name)
{
    if (name.isEmpty() || name.size() > 128)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// The name as a quoted SQL identifier; only for names that passed the check.
inline QString quoted_identifier(const QString& name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}
