#pragma once
// The one bar that tells the user an update check failed: an error bar
// "检查更新失败" with the reason, at the top of `parent` (the main window),
// for 5 seconds. The controller's version check shows it for a check the
// user asked for that brought no usable answer; the up-to-date box is shown
// only after a check that succeeded.

#include <QString>

class InfoBar;
class QWidget;

InfoBar* show_update_check_failed(QWidget* parent, const QString& reason);
