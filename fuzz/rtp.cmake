# RTP, RTCP and telephone-event parsing, and the payload decoders behind them.
ombrix_add_fuzzer(rtp_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_fuzz.cpp
  LIBS voiceengine_core)
target_include_directories(rtp_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/voiceengine/src)
