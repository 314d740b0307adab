# Voice engine: codec cost per 20 ms frame, CPU per simulated call-minute.
ombrix_add_benchmark(voice_codec_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CodecBench.cpp
  LIBS voiceengine_core)
target_include_directories(voice_codec_bench PRIVATE ${CMAKE_SOURCE_DIR}/voiceengine/src)

ombrix_add_benchmark(voice_call_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CallBench.cpp
  LIBS gipsshell ombrix_platform)

# Two engine processes in a real-time call: CPU per call-minute per side and peak memory.
ombrix_add_benchmark(voice_cpu_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CallCpuBench.cpp
  LIBS ombrix_platform)
target_compile_definitions(voice_cpu_bench PRIVATE
  VOICE_PEER_EXE="$<TARGET_FILE:voiceengine_peer>")
add_dependencies(voice_cpu_bench voiceengine_peer)

# Inter-departure times of one engine's packets at 20, 30 and 50 ms.
ombrix_add_benchmark(voice_pacing_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/PacingBench.cpp
  LIBS ombrix_platform)
target_compile_definitions(voice_pacing_bench PRIVATE
  VOICE_PEER_EXE="$<TARGET_FILE:voiceengine_peer>")
add_dependencies(voice_pacing_bench voiceengine_peer)

# A tone through a real-time call on a loaded two-core machine: what arrives beside it.
ombrix_add_benchmark(voice_clean_tone_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CleanToneBench.cpp
  LIBS voice_tone_call)
