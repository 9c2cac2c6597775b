#pragma once
// Display scaling of the program, chosen from the primary screen's size in
// physical pixels before any Qt application object exists (Qt reads
// QT_FONT_DPI when the application object is made).

#include <QSize>
#include <QString>

#include <optional>

// The QT_FONT_DPI value for a screen of width × height physical pixels:
// "96" up to 1920 × 1080, "120" up to 2560 × 1440, "150" up to 3840 × 2160,
// "200" above; the larger side is compared with the first bound, the smaller
// with the second, both inclusive.
QString dpi_for_screen(int width, int height);

// The primary screen's size from the X server named by DISPLAY (RandR's
// primary output, else the first screen); nothing without DISPLAY or when the
// server cannot be reached.
std::optional<QSize> primary_screen_size();

// Sets QT_FONT_DPI from the primary screen and prints the two lines
// "Actual Screen resolution: WxH" and "Set QT_FONT_DPI to V". Leaves a
// QT_FONT_DPI that the user has set alone, and does nothing when no screen
// can be read (no DISPLAY: Qt's own scaling applies).
void set_custom_dpi();
