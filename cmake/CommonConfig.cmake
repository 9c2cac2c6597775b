# One interface target that every Oriventa target links: language level,
# warnings and the strict Qt defines.
add_library(oriventa_common INTERFACE)
add_library(Oriventa::common ALIAS oriventa_common)
target_compile_features(oriventa_common INTERFACE cxx_std_20)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
target_compile_options(oriventa_common INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(oriventa_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_URL_CAST_FROM_STRING
  QT_STRICT_ITERATORS
  QT_NO_FOREACH
  QT_DISABLE_DEPRECATED_BEFORE=0x060400)

# Sanitizer builds. Undefined behaviour stops the program (no recovery), so a
# finding fails its test instead of scrolling past. ORIVENTA_SANITIZER_ENV is
# the environment every test of such a build runs with: the suppression files
# name third-party findings only, each with its reason.
set(ORIVENTA_SANITIZER_DIR "${PROJECT_SOURCE_DIR}/tools/sanitizers")
set(ORIVENTA_SANITIZER_ENV "")
if(ORIVENTA_SANITIZE OR ORIVENTA_FUZZ)
  # fast_unwind_on_malloc=0: third-party libraries have no frame pointers, and
  # a leak whose allocating module was unloaded again is only named through
  # the deeper frames the full unwinder finds. No strict_string_checks: with
  # it the strndup interceptor reads the whole length asked for, and
  # libxkbcommon's keymap reading (every Qt start on X) asks past its buffer's
  # end for a string that ends inside it.
  set(ORIVENTA_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:fast_unwind_on_malloc=0"
    "LSAN_OPTIONS=suppressions=${ORIVENTA_SANITIZER_DIR}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${ORIVENTA_SANITIZER_DIR}/ubsan.supp")
endif()
if(ORIVENTA_SANITIZE)
  target_compile_options(oriventa_common INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(oriventa_common INTERFACE -fsanitize=address,undefined)
endif()
if(ORIVENTA_TSAN)
  target_compile_options(oriventa_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(oriventa_common INTERFACE -fsanitize=thread)
  # Qt, GLib, OpenCV and ONNX Runtime are not instrumented: their locks are
  # futexes the sanitizer cannot see, so the memory they allocate, copy and
  # free inside the C library (posted events, thread pool queues, image
  # conversion stripes) would read as races. ignore_noninstrumented_modules
  # skips only those calls made from such libraries; every access of our own
  # code, in any thread, is still checked. QProcess starts its child with
  # vfork semantics (shared memory until exec), so the sanitizer's "forked
  # while threads run" mark, set in the child, lands in the parent, which
  # would then die at its next thread start: die_after_fork=0.
  set(ORIVENTA_SANITIZER_ENV
    "TSAN_OPTIONS=suppressions=${ORIVENTA_SANITIZER_DIR}/tsan.supp:halt_on_error=0:second_deadlock_stack=1:report_signal_unsafe=0:ignore_noninstrumented_modules=1:die_after_fork=0")
endif()
# A sanitizer build runs several times slower (ThreadSanitizer most), so its
# tests get longer limits; the normal build keeps the limits as written.
if(ORIVENTA_TSAN)
  set(_timeout_scale 4)
elseif(ORIVENTA_SANITIZE)
  set(_timeout_scale 3)
else()
  set(_timeout_scale 1)
endif()
set(ORIVENTA_TEST_TIMEOUT_SCALE ${_timeout_scale} CACHE STRING
  "Factor applied to every test's time limit (larger in sanitizer builds)")
if(ORIVENTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORIVENTA_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  # Coverage feedback everywhere; the fuzzer's own main only in the targets.
  target_compile_options(oriventa_common INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(oriventa_common INTERFACE -fsanitize=address,undefined)
endif()
