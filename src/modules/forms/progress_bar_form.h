#pragma once
// The one-bar progress dialog's generated form class Ui_Progress (from
// progress_bar.ui): the folder deletion window and the data-folder move
// window are built on it.

#include "ui_progress_bar.h"  // IWYU pragma: export
