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
  ${_core}/paths.cpp
  ${_core}/single_instance.cpp
  ${_core}/library.cpp
  ${_core}/process.cpp
  ${_core}/url.cpp
  ${_core}/registry.cpp
  ${_core}/bus_frame.cpp
  ${_core}/message_bus.cpp
)
target_link_libraries(ombrix_platform PRIVATE ${CMAKE_DL_LIBS})

# The resource module reader in a library of its own: libzip brings libcrypto and
# libbz2, which processes that never read a resource (a call client) should not map.
add_library(ombrix_resources SHARED ${_core}/resources.cpp)
target_link_libraries(ombrix_resources PUBLIC ombrix_platform PRIVATE PkgConfig::LIBZIP)

# Second process and loadable library for the tests.
add_executable(platform_core_helper ${_core}/tests/helper_main.cpp)
target_link_libraries(platform_core_helper PRIVATE ombrix_platform)
add_library(platform_core_testlib SHARED ${_core}/tests/testlib.cpp)

ombrix_add_test(platform_core_tests
  SOURCES ${_core}/tests/messages_test.cpp
  LIBS ombrix_platform
  THREADED)

ombrix_add_test(platform_registry_tests
  SOURCES ${_core}/tests/registry_test.cpp
  LIBS ombrix_platform ombrix_testsupport
  THREADED)

ombrix_add_test(platform_core_system_tests
  SOURCES ${_core}/tests/system_test.cpp
  LIBS ombrix_platform ombrix_resources PkgConfig::LIBZIP)
add_dependencies(platform_core_system_tests platform_core_helper platform_core_testlib)

ombrix_add_test(platform_bus_tests
  SOURCES ${_core}/tests/bus_test.cpp
  LIBS ombrix_platform
  THREADED)
add_dependencies(platform_bus_tests platform_core_helper)
add_dependencies(threaded_tests platform_core_helper)
