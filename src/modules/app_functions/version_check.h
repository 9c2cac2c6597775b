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

// What the user reads when a check brought no usable answer (`result`: the
// request's error record, or the service's reply with a code other than 0):
// one sentence in the program's language naming the cause (no network, the
// server not found, no reply, …). The service's own message is shown as it
// is; the technical detail of a failed request goes to the log only.
QString failure_text(const Json& result);

} // namespace version_check
