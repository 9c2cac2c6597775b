#pragma once
// Qt's own texts (the standard buttons of message boxes, the folder and file
// choosers, the colour dialog) in the program's language, Chinese, whatever
// the system's language: Qt's Chinese translation of its base module, taken
// from "translations" in the program folder (the build and the installation
// put it there), else from Qt's own translation folder.

#include <QString>

class QCoreApplication;

// Loads and installs the translation on `app` (which owns it). Returns the
// file installed, or "" when none could be loaded: Qt then speaks English.
QString install_qt_translation(QCoreApplication& app);
