oriventa_add_test(NAME libs_thumbnail_tests GUI TIMEOUT 120
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/make_id_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thumbnail_paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thumbnail_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format_judge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/result_tiles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/item_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thumbnail_test_util.h
  LIBS oriventa_libs opencv_videoio opencv_imgproc Qt6::Concurrent)
