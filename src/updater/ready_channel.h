#pragma once
// The ready channel between the updater and the program it starts after an
// update: the updater hands the program one end of a socket pair, the
// descriptor's number in kReadyFdVariable, and keeps the new version once the
// program has sent kReadyMark there (its main window is up). Only constants,
// so that both programs include the one definition and neither links the
// other's code.

namespace updater {

inline constexpr char kReadyFdVariable[] = "ORIVENTA_UPDATER_READY_FD";
inline constexpr char kReadyMark[] = "main window ready\n";

} // namespace updater
