#pragma once
// The model-download dialog's generated form class Ui_DownloadModel (from
// download_model.ui). Code outside this library includes this header rather
// than "ui_download_model.h", so that its own target's AUTOUIC does not look
// for the .ui file.

#include "ui_download_model.h"  // IWYU pragma: export

#include "resources/resources_rc.h"

// Including a form registers the resource bundle, before any form is built:
// the close button's icon resolves only while the bundle is registered.
inline const bool oriventa_download_form_resources_registered = (init_resources(), true);
