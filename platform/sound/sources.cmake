# Sound devices: ALSA, WAV-file and null backends.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMBRIX_ALSA REQUIRED IMPORTED_TARGET alsa)

target_sources(ombrix_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WavFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedBackends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlsaBackend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SoundSystem.cpp)
target_link_libraries(ombrix_platform PRIVATE PkgConfig::OMBRIX_ALSA)

ombrix_add_test(platform_sound_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/WavFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SoundSystemTest.cpp
  LIBS ombrix_platform
  THREADED)
