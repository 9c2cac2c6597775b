#pragma once
// The settings window's generated form class Ui_Setting (from setting.ui).
// Code outside this library includes this header rather than
// "ui_setting.h", so that its own target's AUTOUIC does not look for the
// .ui file.

#include "ui_setting.h"  // IWYU pragma: export

#include "resources/resources_rc.h"

// Including a form registers the resource bundle before any form is built:
// the style sheet's check mark resolves only while the bundle is registered.
inline const bool oriventa_setting_form_resources_registered = (init_resources(), true);
