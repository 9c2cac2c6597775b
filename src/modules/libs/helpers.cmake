# Graphics probe, HTTP request helper and small helpers (core: no widgets).
list(APPEND ORIVENTA_LIBS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/console_line.h
  ${CMAKE_CURRENT_LIST_DIR}/graphics_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/graphics_probe.h
  ${CMAKE_CURRENT_LIST_DIR}/http_exchange.cpp ${CMAKE_CURRENT_LIST_DIR}/http_exchange.h
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp ${CMAKE_CURRENT_LIST_DIR}/request.h
  ${CMAKE_CURRENT_LIST_DIR}/utils.cpp ${CMAKE_CURRENT_LIST_DIR}/utils.h)
list(APPEND ORIVENTA_LIBS_LINK nlohmann_json::nlohmann_json)

# The default "Host" header is the update service's host, the same build
# setting the constants use.
if(NOT DEFINED ORIVENTA_UPDATE_HOST)
  set(ORIVENTA_UPDATE_HOST "update.oriventa.invalid")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/request.cpp PROPERTIES
  COMPILE_DEFINITIONS "ORIVENTA_UPDATE_HOST=\"${ORIVENTA_UPDATE_HOST}\"")
