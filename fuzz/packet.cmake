# The packet parser and the codec base's decode and check on arbitrary bytes.
ombrix_add_fuzzer(packet_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_fuzz.cpp
  LIBS foundation)
