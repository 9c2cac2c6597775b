#pragma once
// The application's dark style sheet. The window chrome gives it to the main
// form's root widget `styleSheet`; the failed-pictures table window gives it
// to itself. Its rules select the main form's widgets by object name, so the
// form's object names and nesting are part of its contract.

extern const char* const DARK_CSS;
