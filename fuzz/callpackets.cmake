# The call-signalling decoders, and a line fed what they accept.
ombrix_add_fuzzer(callpackets_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callpackets_fuzz.cpp
  LIBS morvandel_lines)
