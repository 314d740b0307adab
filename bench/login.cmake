# Time from JX_RASLogin2 to event 1 on loopback, against the local service.
ombrix_add_benchmark(login_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/LoginBench.cpp
  LIBS morvandel_core localservice)
