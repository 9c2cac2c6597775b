#pragma once
// The camera snapshot window's generated form class Ui_CameraWindow (from
// camera_window.ui).

#include "ui_camera_window.h"  // IWYU pragma: export
