# The resource module reader (libzip underneath), through its own library.
ombrix_add_fuzzer(resources_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_fuzz.cpp
  LIBS ombrix_resources)
