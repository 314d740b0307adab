# Peak resident memory of two headless call clients in a call (direct and relayed).
ombrix_add_benchmark(callclient_memory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callclient/ClientMemoryBench.cpp
          ${CMAKE_SOURCE_DIR}/tests/voice/AudioAnalysis.cpp
  LIBS localservice_media localservice_calls localservice_relay ombrix_platform)
target_include_directories(callclient_memory_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/voice)
target_compile_definitions(callclient_memory_bench PRIVATE
  VOICE_CALL_PEER_EXE="$<TARGET_FILE:ombrix_call_peer>")
add_dependencies(callclient_memory_bench ombrix_call_peer)
