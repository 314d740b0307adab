# The registry store's file reader and writer, through the platform library.
ombrix_add_fuzzer(registry_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_fuzz.cpp
  LIBS ombrix_platform)
