# Picture and video loading, loader process, bridge threads, pool job.
add_executable(oriventa_media_test_helper ${CMAKE_CURRENT_LIST_DIR}/media_helper_main.cpp)
target_include_directories(oriventa_media_test_helper PRIVATE ${PROJECT_SOURCE_DIR}/tests/modules/workers)
target_link_libraries(oriventa_media_test_helper PRIVATE oriventa_common oriventa_media oriventa_workers)

oriventa_add_test(NAME libs_media_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media_test_support.h
    ${CMAKE_CURRENT_LIST_DIR}/media_image_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_video_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_bridge_test.cpp
  LIBS oriventa_media oriventa_workers Qt6::Test opencv_imgcodecs
  TIMEOUT 180)
target_include_directories(libs_media_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/modules/workers)
add_dependencies(libs_media_tests oriventa_media_test_helper)
target_compile_definitions(libs_media_tests PRIVATE
  ORIVENTA_MEDIA_TEST_HELPER="$<TARGET_FILE:oriventa_media_test_helper>")
