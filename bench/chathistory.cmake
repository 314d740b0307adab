# The chat history: the cost of one shown message against histories of 0, 20,000 and
# 200,000 messages, of opening a chat window on them (goals: under 2 ms and 50 ms), and of
# the whole-file check that opening a history for writing runs once (goal: under 1 s).
ombrix_add_benchmark(chathistory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatHistoryBench.cpp
  LIBS parlovine_widgets)
