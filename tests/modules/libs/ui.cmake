oriventa_add_test(NAME libs_ui_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_box_test.cpp
  LIBS oriventa_libs_ui Qt6::Test
  TIMEOUT 60)
