#pragma once
// The generated form class Ui_NotifyForm (from notify.ui). Code outside this
// library includes this header rather than "ui_notify.h", so that its own
// target's AUTOUIC does not look for the .ui file.

#include "ui_notify.h"  // IWYU pragma: export
