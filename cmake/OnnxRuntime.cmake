# ONNX Runtime 1.21 as an imported target. tools/setup.sh assembles it in the
# cache folder; ONNXRUNTIME_ROOT may point at an official SDK instead (include/
# and lib/ beneath it).
set(_ort_default_root "$ENV{ORIVENTA_CACHE}")
if(NOT _ort_default_root)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_ort_default_root "$ENV{XDG_CACHE_HOME}/oriventa")
  else()
    set(_ort_default_root "$ENV{HOME}/.cache/oriventa")
  endif()
endif()
set(ORIVENTA_CACHE_DIR "${_ort_default_root}" CACHE PATH "Folder of downloaded dependencies and fixtures")
set(ONNXRUNTIME_ROOT "${ORIVENTA_CACHE_DIR}/onnxruntime-1.21.0" CACHE PATH "ONNX Runtime SDK root")

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime" NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ${ONNXRUNTIME_ROOT}: run tools/setup.sh")
endif()
add_library(OnnxRuntime::onnxruntime SHARED IMPORTED GLOBAL)
get_filename_component(_ort_libdir "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
set_target_properties(OnnxRuntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_NO_SONAME OFF
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
set(ORIVENTA_ORT_LIBDIR "${_ort_libdir}" CACHE INTERNAL "")
set(CMAKE_BUILD_RPATH "${_ort_libdir}")
set(CMAKE_INSTALL_RPATH "$ORIGIN;$ORIGIN/lib")
set(ORIVENTA_OCR_MODELS_DIR "${ORIVENTA_CACHE_DIR}/ocr-models-1.4.2" CACHE PATH "PP-OCR models for tests")
