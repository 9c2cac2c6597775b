#pragma once
// The failed-pictures window's generated form class Ui_ExceptionTable (from
// exception_image_table.ui).

#include "ui_exception_image_table.h"  // IWYU pragma: export
