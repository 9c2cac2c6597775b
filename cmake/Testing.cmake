find_package(GTest REQUIRED)

# Sanitizer settings (suppressions, halting on undefined behaviour) reach
# every test, and through it every worker process the test starts.
set(ORIVENTA_TEST_ENV "")
foreach(entry IN LISTS ORIVENTA_SANITIZER_ENV)
  string(APPEND ORIVENTA_TEST_ENV "${entry};")
endforeach()

# oriventa_add_test(NAME <name> SOURCES ... LIBS ... [GUI] [TIMEOUT s] [LABELS ...])
# One executable per area. GUI tests get a QApplication on the offscreen
# platform; the others a QCoreApplication.
function(oriventa_add_test)
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${T_NAME} PRIVATE oriventa_test_main_gui)
  else()
    target_link_libraries(${T_NAME} PRIVATE oriventa_test_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} oriventa_common)
  # tests/support/time_scale.h: limits a test hands to the code scale too.
  target_compile_definitions(${T_NAME} PRIVATE ORIVENTA_TEST_TIME_SCALE=${ORIVENTA_TEST_TIMEOUT_SCALE})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ORIVENTA_TEST_TIMEOUT_SCALE}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${ORIVENTA_TEST_ENV}QT_QPA_PLATFORM=offscreen;ORIVENTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORIVENTA_BINARY_DIR=${CMAKE_BINARY_DIR};ORIVENTA_OCR_MODELS_DIR=${ORIVENTA_OCR_MODELS_DIR};ORIVENTA_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
