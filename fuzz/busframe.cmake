# The message bus's frame decoder; the codec is built in, as the platform
# library exports only its public API.
ombrix_add_fuzzer(busframe_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/busframe_fuzz.cpp ${CMAKE_SOURCE_DIR}/platform/core/bus_frame.cpp
  LIBS)
target_include_directories(busframe_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/platform/core)
