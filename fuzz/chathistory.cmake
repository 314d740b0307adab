# Chat history files as a chat window opens and appends to them.
ombrix_add_fuzzer(chathistory_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chathistory_fuzz.cpp
  LIBS parlovine_model)
