#pragma once
// What a person is told about a data-folder move, in Chinese. The steps of
// the move and the checks of a start give their reasons in English, for the
// log; these turn one into the person's words. A reason this does not know
// is never shown in English: the person is pointed to the log.

#include <QString>

#include <string>

namespace relocation {

// The person's words for a reason a step or a check gave (its English text).
QString shown_reason(const std::string& why);
// "path: reason" (as the log has it) as "path（中文原因）".
QString shown_item(const QString& item);
// `path` and its reason, for the person.
QString shown_item(const QString& path, const std::string& why);

} // namespace relocation
