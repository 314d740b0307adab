# Touch-tone detector speed, as a multiple of real time (goal: at least 100x).
ombrix_add_benchmark(dtmf_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtmf/DtmfBench.cpp
  LIBS pelkomora_core)
