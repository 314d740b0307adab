# The relay client's message decoder and frame peeking.
ombrix_add_fuzzer(turnmessage_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/turnmessage_fuzz.cpp
  LIBS turnclient)
