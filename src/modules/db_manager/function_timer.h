#pragma once
// Prints "The function 'name' took 0.0123 seconds to run." when a timed
// operation returns normally; a call that ends in an error prints nothing.

#include "modules/libs/log/console_line.h"

using FunctionTimer = oriventa::ScopedTiming;
