# The call client's events as the messaging plug-in reads them where they enter it.
ombrix_add_fuzzer(chatevents_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chatevents_fuzz.cpp
  LIBS parlovine_model)
