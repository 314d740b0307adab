# Media control: relay latency between two lines, CPU per call-minute per client.
ombrix_add_benchmark(callmedia_relay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callmedia/RelayLatencyBench.cpp
  LIBS media_fake_engine morvandel_core)
target_include_directories(callmedia_relay_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/callclient/media/tests)

ombrix_add_benchmark(callmedia_cpu_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callmedia/CallCpuBench.cpp
          ${CMAKE_SOURCE_DIR}/tests/voice/AudioAnalysis.cpp
  LIBS ombrix_platform)
target_include_directories(callmedia_cpu_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/voice)
target_compile_definitions(callmedia_cpu_bench PRIVATE
  VOICE_PEER_EXE="$<TARGET_FILE:media_voice_peer>")
add_dependencies(callmedia_cpu_bench media_voice_peer)

# One-way audio latency through two client processes (real engine, clock-paced devices).
add_executable(callmedia_latency_peer ${CMAKE_CURRENT_LIST_DIR}/callmedia/LatencyPeer.cpp)
target_link_libraries(callmedia_latency_peer PRIVATE
  media_peer_loop ombrix_platform ombrix_testsupport)
ombrix_add_benchmark(callmedia_latency_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callmedia/AudioLatencyBench.cpp)
target_compile_definitions(callmedia_latency_bench PRIVATE
  LATENCY_PEER_EXE="$<TARGET_FILE:callmedia_latency_peer>")
add_dependencies(callmedia_latency_bench callmedia_latency_peer)
