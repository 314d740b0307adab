# Received chat packets through every chat codec and the chat manager's handlers.
ombrix_add_fuzzer(chatpackets_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chatpackets_fuzz.cpp
  LIBS morvandel_chat)
