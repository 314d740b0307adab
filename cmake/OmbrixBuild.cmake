# Shared build settings and helpers for every subsystem.

set(OMBRIX_WARNINGS -Wall -Wextra -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND OMBRIX_WARNINGS -Wshadow=local)
endif()
if(OMBRIX_WERROR)
  list(APPEND OMBRIX_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${OMBRIX_WARNINGS}>")

if(OMBRIX_FUZZERS)
  # Everything gets coverage for libFuzzer; only the fuzz targets link its driver.
  set(OMBRIX_SANITIZE "address,undefined")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(OMBRIX_SANITIZE)
  add_compile_options(-fsanitize=${OMBRIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OMBRIX_SANITIZE})
endif()

# The linker. GCC at -O2 moves a function's unlikely code (its throws) into a
# separate cold part, and writes an empty unwind entry for a cold part that
# ended up with no code. lld (14) puts such empty entries into the .eh_frame_hdr
# search table, where one can take the place of the real entry of the code that
# starts at the same address: a throw from there finds no unwind information and
# ends the program instead of reaching its catch. GNU ld and gold leave empty
# entries out. So optimised GCC trees link with gold; lld, which links the many
# test programs about twice as fast as gold, stays for clang, which writes no
# empty entries, and for unoptimised GCC trees, which have no cold parts.
option(OMBRIX_LLD "Link clang and unoptimised trees with lld where it is installed" ON)
include(CheckLinkerFlag)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX -fuse-ld=gold OMBRIX_HAS_GOLD)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT (OMBRIX_LLD AND CMAKE_BUILD_TYPE STREQUAL "Debug"))
  if(OMBRIX_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
elseif(OMBRIX_LLD)
  check_linker_flag(CXX -fuse-ld=lld OMBRIX_HAS_LLD)
  if(OMBRIX_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
set(OMBRIX_GTEST_SUITES ${CMAKE_CURRENT_LIST_DIR}/gtest-suites.cmake)

# Sanitizer and Qt settings for tests come from the environment that
# scripts/test.sh exports (ctest passes it on).

# Tests that start threads also run under ThreadSanitizer (target threaded_tests).
add_custom_target(threaded_tests)

# ombrix_add_test(NAME SOURCES src... [LIBS lib...] [THREADED] [ALONE] [EACH] [TIMEOUT s])
# Builds a GoogleTest executable and registers its tests with ctest: a test suite is
# one ctest test (one process), or with EACH every case is (for long end-to-end cases).
# TIMEOUT is a case's; a suite gets it once for each of its cases.
# Every test links the test-support library (scratch folders, peer processes, ports).
# Without BUILD_TESTING the executable still exists (for the folder's settings on it)
# but is neither built by default nor registered, nor linked to the test support.
function(ombrix_add_test name)
  cmake_parse_arguments(T "THREADED;ALONE;EACH" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ombrix_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test files compile in batches where the tree does (OMBRIX_UNITY), so googletest and
  # Qt headers are parsed once a batch there; the release tree compiles them one by one,
  # which proves each includes what it uses. File-scope helpers must therefore not share
  # a name within one program (give them a namespace of the file's own). gcc sees the
  # batched files as headers and would warn about fixtures in anonymous namespaces,
  # which are fine here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND OMBRIX_UNITY)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # One label a test: lists do not survive the generated discovery script.
  set(label unit)
  if(T_THREADED)
    set(label threads)
    add_dependencies(threaded_tests ${name})
  endif()
  # ALONE: judged in real time against the test's own load, so no other test runs beside it.
  set(serial FALSE)
  if(T_ALONE)
    set(serial TRUE)
  endif()
  set(each FALSE)
  if(T_EACH)
    set(each TRUE)
  endif()
  # Registered from the program's own list once it is linked (see gtest-suites.cmake).
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${name}>" -D "OUT=${tests_file}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D TIMEOUT=${T_TIMEOUT}
            -D LABEL=${label} -D SERIAL=${serial} -D EACH=${each}
            -P ${OMBRIX_GTEST_SUITES}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # Relinked (and so listed again) when the way of listing changes.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${OMBRIX_GTEST_SUITES})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ombrix_check_exports(TARGET file): a test that the shared library exports
# exactly the names listed in file (one per line), as nm -D --defined-only sees them.
function(ombrix_check_exports target expected)
  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:${target}> ${expected})
endfunction()

# ombrix_version_script(TARGET file): link the shared library with a version script.
function(ombrix_version_script target script)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  # clang's sanitizer runtimes live in the executable, so only gcc can insist on this.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Without BUILD_TESTING nothing made only for the tests is built: a target whose
# sources all lie in a tests/ folder or in testsupport/ (support code, fake
# plug-ins, peer programs, fixtures) leaves `all`. Called once, after every folder.
function(ombrix_exclude_test_code)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(sdir ${t} SOURCE_DIR)
      set(test_only TRUE)
      foreach(src IN LISTS srcs)
        if(src MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${sdir} NORMALIZE OUTPUT_VARIABLE abs)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        if(NOT rel MATCHES "(^|/)tests/" AND NOT rel MATCHES "^testsupport/")
          set(test_only FALSE)
          break()
        endif()
      endforeach()
      if(test_only)
        set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endwhile()
endfunction()
