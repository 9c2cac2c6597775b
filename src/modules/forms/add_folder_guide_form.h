#pragma once
// The add-folder wizard's generated form class Ui_AddFolderGuide (from
// add_folder_guide.ui). Code outside this library includes this header rather
// than "ui_add_folder_guide.h", so that its own target's AUTOUIC does not look
// for the .ui file.

#include "ui_add_folder_guide.h"  // IWYU pragma: export
