# The Qt face of the file module's descriptors (see file_device.h).
target_sources(oriventa_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/file_device.cpp ${CMAKE_CURRENT_LIST_DIR}/file_device.h)
