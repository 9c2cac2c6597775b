# Detectors (subjects, jewellery, faces) and the Fernet layer of the
# protected model files, added to oriventa_model_inference.
target_sources(oriventa_model_inference PRIVATE
  fernet.cpp fernet.h
  number_text.cpp number_text.h
  picture_rgb.cpp picture_rgb.h
  coord_string.cpp coord_string.h
  detector_session.cpp detector_session.h
  yolox_onnx.cpp yolox_boxes.cpp yolox_onnx.h
  yolo_nms.cpp yolo_nms.h
  yolov8.cpp yolov8.h
  face_detect.cpp face_boxes.cpp face_detect.h
  retinaface_detect.cpp retinaface_detect.h
  model_detector.cpp model_detector.h
)
target_link_libraries(oriventa_model_inference PRIVATE OpenSSL::Crypto)
