# The contact readers on arbitrary bytes: vCard files and contact (recordset)
# files, with inputs up to 2 MB, past the largest file either accepts.
foreach(target vcard_fuzz rowset_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(${target} PRIVATE app_contactio)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${target})
  ombrix_fuzz_corpus(${target} corpus)
  add_test(NAME ${target}
    COMMAND ${target} -max_len=2097152 -max_total_time=${OMBRIX_FUZZ_SECONDS} -rss_limit_mb=2048
            -print_final_stats=1 ${corpus})
  set_tests_properties(${target} PROPERTIES LABELS fuzz)
endforeach()
