# Widget helpers: count-down confirmation, loading boxes and the splash.
# Kept apart from oriventa_libs so worker processes never link widgets.
add_library(oriventa_libs_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_box.ui
  ${CMAKE_CURRENT_LIST_DIR}/message_box.h ${CMAKE_CURRENT_LIST_DIR}/message_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils_ui.h ${CMAKE_CURRENT_LIST_DIR}/utils_ui.cpp)
target_include_directories(oriventa_libs_ui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(oriventa_libs_ui PUBLIC oriventa_common oriventa_libs Qt6::Widgets)
