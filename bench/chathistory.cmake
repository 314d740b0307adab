# The chat history: the cost of one shown message against histories of 0, 20,000 and
# 200,000 messages, and of opening a chat window on them (goals: under 2 ms and 50 ms).
ombrix_add_benchmark(chathistory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatHistoryBench.cpp
  LIBS parlovine_widgets)
