#pragma once
// Keeps every modal window above the windows it blocks.
//
// An X server stacks the window mapped or raised last on top. Without a
// window manager nothing else decides, and with one a modal window that has
// no transient parent is stacked like any other: a window shown or raised
// after the modal window that blocks it covers that window, its own buttons
// ignore every click, and the program seems frozen.
//
//     modal_stacking::install();   // once, right after the QApplication
//
// Once installed, the modal windows that block a window are raised above it,
// in the order they were shown, whenever that window is shown or raised
// while they stand (and whenever a modal window is shown over a visible
// one, or gets the focus). The raise waits for the event loop, so that it
// comes after the map of a window that is being shown.

namespace modal_stacking {

// Installs the application's one guard; later calls do nothing. Needs the
// QApplication.
void install();

} // namespace modal_stacking
