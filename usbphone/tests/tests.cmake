set(_t ${CMAKE_CURRENT_LIST_DIR})

ombrix_add_test(pelkomora_unit_tests
  SOURCES
    ${_t}/tone_detector_test.cpp
    ${_t}/wav_player_test.cpp
  LIBS pelkomora_core
  THREADED)

ombrix_add_test(pelkomora_tigerjet_model_tests
  SOURCES
    ${_t}/tj_models_test.cpp
  LIBS pelkomora_core TjIpSys
  THREADED)

ombrix_add_test(pelkomora_api_tests
  SOURCES
    ${_t}/pelkomora_api_test.cpp
  LIBS pelkomora ombrix_platform CM_HID TjIpSys hookphone_sim
  THREADED
  TIMEOUT 300)

ombrix_add_test(pelkomora_driver_failure_tests
  SOURCES
    ${_t}/driver_failures_test.cpp
  LIBS pelkomora_core hookphone_sim
  THREADED)
