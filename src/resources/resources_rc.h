#pragma once
// The application's resource bundle: the icons and pictures under
// ":/icons/images/icons/" and ":/images/images/...".
//
// init_resources() registers the bundle with Qt's resource system. It is
// called once early in every process and again by every module that builds
// widgets from resource paths; only the first call of a process registers
// anything, the bundle then stays registered until the process ends.

void init_resources();
