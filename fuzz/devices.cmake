# The WAV reader, directly and through the tone player's loader.
ombrix_add_fuzzer(wavefile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wavefile_fuzz.cpp
  LIBS app_tones)
