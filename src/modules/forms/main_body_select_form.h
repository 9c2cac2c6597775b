#pragma once
// The subject-category choice's generated form class Ui_main_body_Dialog
// (from main_body_select.ui).

#include "ui_main_body_select.h"  // IWYU pragma: export
