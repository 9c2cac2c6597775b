#pragma once

// Registers this library's compiled pictures (status icons, logo) and sets up
// the image reader the way the media library does (its allocation limit).
// Idempotent and thread-safe; the program calls it at start-up and the
// functions that need the pictures call it themselves.
void init_libs();
