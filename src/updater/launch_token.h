#pragma once
// The word the application passes as the updater's last fixed argument; the
// updater compares it before it shows a window or touches a file. The
// application keeps its own copy of the same value.

inline constexpr char kLaunchToken[] = "q7v2m9x4k1r8t3";
