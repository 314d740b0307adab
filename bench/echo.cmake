# Echo control side by side on one recorded echo path: speexdsp's canceller as the voice
# engine runs it and the WebRTC audio processing module (scripts/install-deps.sh brings both).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(BENCH_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
add_executable(echo_bench ${CMAKE_CURRENT_LIST_DIR}/echo/EchoBench.cpp)
target_link_libraries(echo_bench PRIVATE PkgConfig::BENCH_WEBRTC_APM PkgConfig::BENCH_SPEEXDSP
                                         Threads::Threads)
add_dependencies(benchmarks echo_bench)
