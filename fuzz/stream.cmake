# The call client's stream reassembly and packet parsers.
ombrix_add_fuzzer(stream_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz.cpp
  LIBS morvandel_core)
