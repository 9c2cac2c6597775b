# Every outside library, found once. Core targets link Qt Core/Gui/Network at
# most; only user-interface libraries and the program link Widgets.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Widgets Svg Multimedia MultimediaWidgets Concurrent DBus Test)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)
# The downloader's HTTP client (libcurl4-openssl-dev).
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)

# Faiss ships no CMake package on Debian 12.
find_path(FAISS_INCLUDE_DIR faiss/IndexFlat.h)
find_library(FAISS_LIBRARY faiss)
if(FAISS_INCLUDE_DIR AND FAISS_LIBRARY)
  add_library(Faiss::faiss UNKNOWN IMPORTED)
  set_target_properties(Faiss::faiss PROPERTIES
    IMPORTED_LOCATION "${FAISS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${FAISS_INCLUDE_DIR}")
else()
  message(FATAL_ERROR "Faiss not found: run tools/setup.sh")
endif()

# The ONNX library (libonnx-dev) reads and rewrites model files.
find_path(ONNX_INCLUDE_DIR onnx/onnx_pb.h)
find_library(ONNX_LIBRARY onnx)
find_library(ONNX_PROTO_LIBRARY onnx_proto)
find_package(Protobuf REQUIRED)
if(ONNX_INCLUDE_DIR AND ONNX_PROTO_LIBRARY)
  add_library(ONNX::onnx INTERFACE IMPORTED)
  set(_onnx_libs "${ONNX_PROTO_LIBRARY}" protobuf::libprotobuf)
  if(ONNX_LIBRARY)
    list(PREPEND _onnx_libs "${ONNX_LIBRARY}")
  endif()
  set_target_properties(ONNX::onnx PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ONNX_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ONNX_NAMESPACE=onnx;ONNX_ML=1"
    INTERFACE_LINK_LIBRARIES "${_onnx_libs}")
else()
  message(FATAL_ERROR "ONNX library not found: run tools/setup.sh")
endif()

include(OnnxRuntime)
