# Picture and video loading, the loader process, the bridge threads and the
# thread-pool job (core: Qt Core/Gui, no widgets).
add_library(oriventa_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/image_converter.cpp ${CMAKE_CURRENT_LIST_DIR}/image_converter.h
  ${CMAKE_CURRENT_LIST_DIR}/image_read_context.cpp ${CMAKE_CURRENT_LIST_DIR}/image_read_context.h
  ${CMAKE_CURRENT_LIST_DIR}/image_resample.cpp ${CMAKE_CURRENT_LIST_DIR}/image_resample.h
  ${CMAKE_CURRENT_LIST_DIR}/get_frame_at_time.cpp ${CMAKE_CURRENT_LIST_DIR}/get_frame_at_time.h
  ${CMAKE_CURRENT_LIST_DIR}/prefetcher.h
  ${CMAKE_CURRENT_LIST_DIR}/batch_data.cpp ${CMAKE_CURRENT_LIST_DIR}/batch_data.h
  ${CMAKE_CURRENT_LIST_DIR}/dataloader.cpp ${CMAKE_CURRENT_LIST_DIR}/dataloader_video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dataloader.h
  ${CMAKE_CURRENT_LIST_DIR}/media_worker_roles.cpp ${CMAKE_CURRENT_LIST_DIR}/media_worker_roles.h
  ${CMAKE_CURRENT_LIST_DIR}/progress_thread.cpp ${CMAKE_CURRENT_LIST_DIR}/progress_thread.h
  ${CMAKE_CURRENT_LIST_DIR}/work_thread.cpp ${CMAKE_CURRENT_LIST_DIR}/work_thread.h
  ${CMAKE_CURRENT_LIST_DIR}/console_line.h)
target_include_directories(oriventa_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(oriventa_media PUBLIC oriventa_common oriventa_settings oriventa_log oriventa_workers
  Qt6::Core Qt6::Gui opencv_core opencv_imgproc opencv_videoio)
