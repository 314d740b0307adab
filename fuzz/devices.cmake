# WAVE loading of the tone player on arbitrary bytes.
ombrix_add_fuzzer(wavefile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wavefile_fuzz.cpp
  LIBS app_tones)
