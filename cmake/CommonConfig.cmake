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

if(ORIVENTA_SANITIZE)
  target_compile_options(oriventa_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(oriventa_common INTERFACE -fsanitize=address,undefined)
endif()
if(ORIVENTA_TSAN)
  target_compile_options(oriventa_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(oriventa_common INTERFACE -fsanitize=thread)
endif()
