# The message bus listener's connection loop, through the platform library.
ombrix_add_fuzzer(busloop_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/busloop_fuzz.cpp
  LIBS ombrix_platform)
