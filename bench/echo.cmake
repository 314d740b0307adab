# Echo control side by side on one recorded echo path: speexdsp's canceller as the voice
# engine runs it and the WebRTC audio processing module. Skipped without the module.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(BENCH_SPEEXDSP IMPORTED_TARGET speexdsp)
if(BENCH_WEBRTC_APM_FOUND AND BENCH_SPEEXDSP_FOUND)
  add_executable(echo_bench ${CMAKE_CURRENT_LIST_DIR}/echo/EchoBench.cpp)
  target_link_libraries(echo_bench PRIVATE PkgConfig::BENCH_WEBRTC_APM PkgConfig::BENCH_SPEEXDSP
                                           Threads::Threads)
  add_dependencies(benchmarks echo_bench)
endif()
