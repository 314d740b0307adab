# Platform core: message targets, main loop, timers, registry store, single
# instance, message bus, library loading, process start, URL opening, resources.
set(_core ${CMAKE_CURRENT_LIST_DIR})

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

target_sources(ombrix_platform PRIVATE
  ${_core}/clock.cpp
  ${_core}/main_loop.cpp
  ${_core}/registered_messages.cpp
  ${_core}/text_util.cpp
)
target_link_libraries(ombrix_platform PRIVATE PkgConfig::LIBZIP ${CMAKE_DL_LIBS})

ombrix_add_test(platform_core_tests
  SOURCES
    ${_core}/tests/messages_test.cpp
  LIBS ombrix_platform
  THREADED)
