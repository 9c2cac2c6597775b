#pragma once
// The picture window's generated form class Ui_WindowImageView (from
// window_image_viewer.ui). Code outside this library includes this header
// rather than "ui_window_image_viewer.h", so that its own target's AUTOUIC
// does not look for the .ui file.

#include "ui_window_image_viewer.h"  // IWYU pragma: export
