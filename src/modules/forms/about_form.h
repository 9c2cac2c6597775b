#pragma once
// The generated form class Ui_About (from about.ui). Code outside this
// library includes this header rather than "ui_about.h", so that its own
// target's AUTOUIC does not look for the .ui file.

#include "ui_about.h"  // IWYU pragma: export

#include "resources/resources_rc.h"

// Including the form registers the resource bundle before any form is built:
// the close icon and the logo resolve only while the bundle is registered.
inline const bool oriventa_about_form_resources_registered = (init_resources(), true);
