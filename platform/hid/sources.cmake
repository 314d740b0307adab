# HID devices (hidapi over hidraw, or the in-process simulator) and device-change
# events from libudev. A library of its own: processes without handsets (a call
# client) map neither hidapi nor libudev.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMBRIX_HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(OMBRIX_UDEV REQUIRED IMPORTED_TARGET libudev)

add_library(ombrix_hid SHARED
  ${CMAKE_CURRENT_LIST_DIR}/hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidapi_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_watch.cpp)
target_link_libraries(ombrix_hid PUBLIC ombrix_platform
  PRIVATE PkgConfig::OMBRIX_HIDAPI PkgConfig::OMBRIX_UDEV)

ombrix_add_test(platform_hid_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/hid_test.cpp
  LIBS ombrix_hid
  THREADED)
