#pragma once
// The picture-search popup's generated form class Ui_Dialog (from
// search_picture.ui).

#include "ui_search_picture.h"  // IWYU pragma: export

#include "resources/resources_rc.h"

// The upload button's camera icon resolves only while the bundle is registered.
inline const bool oriventa_search_picture_form_resources_registered = (init_resources(), true);
