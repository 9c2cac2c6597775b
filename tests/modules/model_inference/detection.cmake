# Tests of the detectors and the Fernet layer: their own executable, on the
# stand-in models of tools/make_fixture_models.py.
oriventa_add_test(NAME detection_tests
  SOURCES
    detection_test_support.h
    fernet_test.cpp
    number_text_test.cpp
    yolox_boxes_test.cpp
    yolox_detector_test.cpp
    face_detector_test.cpp
    retinaface_test.cpp
    jewellery_test.cpp
  LIBS oriventa_model_inference oriventa_settings oriventa_log
  TIMEOUT 120)
add_dependencies(detection_tests model_inference_fixtures)
target_compile_definitions(detection_tests PRIVATE
  ORIVENTA_FIXTURE_MODELS_DIR="${ORIVENTA_FIXTURE_MODELS_DIR}"
  ORIVENTA_FIXTURE_WEIGHT_OFFSET=${ORIVENTA_FIXTURE_WEIGHT_OFFSET})
