#pragma once
// What `updater --recover` says on its standard output when it cannot make
// the installation whole: the log's English lines, then the person's words,
// each line of them after kShownPrefix. The program's start shows those
// lines in its box and keeps the rest for its log. Only a constant, so that
// both programs include the one definition and neither links the other's
// code.

namespace updater {

inline constexpr char kShownPrefix[] = "shown: ";

} // namespace updater
