# Ids, thumbnail paths and records, picture downsizing, result tiles and item
# information, plus the status pictures they draw (generated at build time).
list(APPEND ORIVENTA_LIBS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/make_id.cpp ${CMAKE_CURRENT_SOURCE_DIR}/make_id.h
  ${CMAKE_CURRENT_SOURCE_DIR}/py_text.cpp ${CMAKE_CURRENT_SOURCE_DIR}/py_text.h
  ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_paths.cpp ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_paths.h
  ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_media.cpp ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_media.h
  ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_exif.cpp ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_exif.h
  ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_record.cpp ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_record.h
  ${CMAKE_CURRENT_SOURCE_DIR}/format_judge.cpp ${CMAKE_CURRENT_SOURCE_DIR}/format_judge.h
  ${CMAKE_CURRENT_SOURCE_DIR}/result_tiles.cpp ${CMAKE_CURRENT_SOURCE_DIR}/result_tiles.h
  ${CMAKE_CURRENT_SOURCE_DIR}/item_info.cpp ${CMAKE_CURRENT_SOURCE_DIR}/item_info.h
  ${CMAKE_CURRENT_SOURCE_DIR}/libs_resources.cpp ${CMAKE_CURRENT_SOURCE_DIR}/libs_resources.h
  ${CMAKE_CURRENT_SOURCE_DIR}/utils_functions.h)
list(APPEND ORIVENTA_LIBS_LINK oriventa_media oriventa_fluent_core opencv_core opencv_imgproc opencv_videoio nlohmann_json::nlohmann_json)

# Status pictures and logo: drawn by a small program of ours, then compiled
# into the library (registered by init_libs()).
set(_oriventa_images_src ${PROJECT_SOURCE_DIR}/src/resources/images)
set(_oriventa_images_dir ${CMAKE_CURRENT_BINARY_DIR}/oriventa_images)
set(_oriventa_images_png
  ${_oriventa_images_dir}/images/broken.png
  ${_oriventa_images_dir}/images/wait.png
  ${_oriventa_images_dir}/images/update.png
  ${_oriventa_images_dir}/images/images/logo.png)
add_executable(oriventa_draw_images ${_oriventa_images_src}/draw_images.cpp)
target_link_libraries(oriventa_draw_images PRIVATE oriventa_common Qt6::Gui)
set_target_properties(oriventa_draw_images PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
add_custom_command(OUTPUT ${_oriventa_images_png}
  COMMAND oriventa_draw_images ${_oriventa_images_dir}
  DEPENDS oriventa_draw_images
  COMMENT "Drawing status pictures")
configure_file(${_oriventa_images_src}/oriventa_images.qrc ${_oriventa_images_dir}/oriventa_images.qrc COPYONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qrc_oriventa_images.cpp
  COMMAND Qt6::rcc --name oriventa_images --output ${CMAKE_CURRENT_BINARY_DIR}/qrc_oriventa_images.cpp
          ${_oriventa_images_dir}/oriventa_images.qrc
  DEPENDS ${_oriventa_images_dir}/oriventa_images.qrc ${_oriventa_images_png}
  COMMENT "Compiling status pictures")
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/qrc_oriventa_images.cpp PROPERTIES
  GENERATED TRUE SKIP_AUTOGEN TRUE)
list(APPEND ORIVENTA_LIBS_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/qrc_oriventa_images.cpp)
