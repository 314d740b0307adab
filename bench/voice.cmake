# Voice engine: codec cost per 20 ms frame, CPU per simulated call-minute.
if(TARGET voiceengine_core)
  ombrix_add_benchmark(voice_codec_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CodecBench.cpp
    LIBS voiceengine_core)
  target_include_directories(voice_codec_bench PRIVATE ${CMAKE_SOURCE_DIR}/voiceengine/src)

  ombrix_add_benchmark(voice_call_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice/CallBench.cpp
    LIBS gipsshell ombrix_platform)
endif()
