#pragma once

// Registers this library's compiled pictures (status icons, logo) and lifts
// the image reader's pixel-count limit so no picture is refused for its size.
// Idempotent and thread-safe; the program calls it at start-up and the
// functions that need the pictures call it themselves.
void init_libs();
