#pragma once
// The update check's checks and limits, apart from the windows it opens.

#include "modules/settings/setting_manager.h"  // Json

#include <QString>

#include <chrono>

namespace version_check {

// Longest wait for the update service (connection set-up, and each wait for
// reply data); tests shorten it.
std::chrono::milliseconds timeout();
void set_timeout(std::chrono::milliseconds limit);

// Why an offered update (`data` of the reply) cannot be used, or the empty
// text: it needs a version text, an https address of the package and an MD5
// digest (32 hexadecimal digits).
QString update_data_problem(const Json& data);

} // namespace version_check
