oriventa_add_test(NAME libs_helpers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/graphics_probe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_http_server.cpp ${CMAKE_CURRENT_LIST_DIR}/local_http_server.h
    ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utils_test.cpp
  LIBS oriventa_libs Qt6::Network Qt6::Test
  TIMEOUT 120)
