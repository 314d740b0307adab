# Chat messages from one client to another through the local service: messages per
# second and the median delivery latency (goals: over 5,000/s, median under 2 ms).
ombrix_add_benchmark(chat_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatBench.cpp
  LIBS morvandel_core localservice localservice_chat)
