set(_t ${CMAKE_CURRENT_LIST_DIR})

ombrix_add_test(pelkomora_unit_tests
  SOURCES
    ${_t}/tone_detector_test.cpp
  LIBS pelkomora_core)

ombrix_add_test(pelkomora_tigerjet_model_tests
  SOURCES
    ${_t}/tj_models_test.cpp
  LIBS pelkomora_core TjIpSys
  THREADED)
