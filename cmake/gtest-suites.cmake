# Run after a test program is linked (cmake -P): lists its GoogleTest cases and writes
# the ctest file that registers them. A test suite runs as one ctest test, in one
# process: starting a sanitized Qt program costs more than most of its cases, so one
# process a case spent most of the suite's time on start-ups. With EACH, every case is a
# ctest test of its own, for programs whose cases run long and in parallel; only such a
# case can be reported as skipped (in a suite, a skip beside a failure would hide it).
# Input: EXE, OUT, WORKDIR, TIMEOUT (seconds a case), LABEL, SERIAL, EACH.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# Bracket arguments keep names and filters as they are, whatever they hold.
function(quoted out text)
  set(${out} "[==[${text}]==]" PARENT_SCOPE)
endfunction()

set(script "")
set(suite "")
set(cases 0)
set(names "")
# Registers the suite read so far.
macro(flush_suite)
  if(NOT suite STREQUAL "" AND cases GREATER 0 AND NOT EACH)
    # A case's time for each case, but a hang still ends within CI's time.
    math(EXPR timeout "${TIMEOUT} * ${cases}")
    if(timeout GREATER 900)
      set(timeout 900)
    endif()
    if(timeout LESS TIMEOUT)
      set(timeout ${TIMEOUT})
    endif()
    # A fresh tree has no timings yet: larger suites start first.
    quoted(n "${suite}")
    quoted(f "--gtest_filter=${suite}.*")
    string(APPEND script "add_test(${n} \"${EXE}\" ${f})\n"
      "set_tests_properties(${n} PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
      "TIMEOUT ${timeout} LABELS ${LABEL} RUN_SERIAL ${SERIAL} COST ${cases})\n")
  endif()
endmacro()

string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A comment names a type or value parameter: not part of the name.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(case "${CMAKE_MATCH_1}")
    # Disabled cases do not run under a filter that does not name them.
    if(suite MATCHES "^DISABLED_|/DISABLED_" OR case MATCHES "^DISABLED_")
      continue()
    endif()
    math(EXPR cases "${cases} + 1")
    if(EACH)
      quoted(n "${suite}.${case}")
      quoted(f "--gtest_filter=${suite}.${case}")
      string(APPEND script "add_test(${n} \"${EXE}\" ${f})\n"
        "set_tests_properties(${n} PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
        "TIMEOUT ${TIMEOUT} LABELS ${LABEL} RUN_SERIAL ${SERIAL} COST 20 "
        "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    endif()
  elseif(line MATCHES "^([^ ].*)\\.$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  endif()
endforeach()
flush_suite()
file(WRITE "${OUT}" "${script}")
