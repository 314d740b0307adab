# Sound devices: ALSA, WAV-file and null backends.
# libasound is loaded on first use (AlsaLibrary.cpp), so the library does not
# link it: only its headers are needed here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMBRIX_ALSA REQUIRED alsa)

target_sources(ombrix_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WavFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedBackends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlsaLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlsaBackend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SoundSystem.cpp)
target_include_directories(ombrix_platform PRIVATE ${OMBRIX_ALSA_INCLUDE_DIRS})
target_link_libraries(ombrix_platform PRIVATE ${CMAKE_DL_LIBS})

ombrix_add_test(platform_sound_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/WavFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SoundSystemTest.cpp
  LIBS ombrix_platform
  THREADED)
# The loader's own header, for the tests that load a library by name.
target_include_directories(platform_sound_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
