# The program's reading of data-server answers.
ombrix_add_fuzzer(dataanswers_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dataanswers_fuzz.cpp
  LIBS app_dataserver)
