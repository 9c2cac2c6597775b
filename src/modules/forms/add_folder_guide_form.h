#pragma once
// The add-folder wizard's generated form class Ui_AddFolderGuide (from
// add_folder_guide.ui). Code outside this library includes this header rather
// than "ui_add_folder_guide.h", so that its own target's AUTOUIC does not look
// for the .ui file.

#include "ui_add_folder_guide.h"  // IWYU pragma: export

#include "resources/resources_rc.h"

// Including a form registers the resource bundle, before any form is built:
// its icons and pictures resolve only while the bundle is registered.
inline const bool oriventa_wizard_form_resources_registered = (init_resources(), true);
