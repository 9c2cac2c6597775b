#pragma once
// The face sorting window's generated form class Ui_FaceDetect (from
// face_detect.ui).

#include "ui_face_detect.h"  // IWYU pragma: export
