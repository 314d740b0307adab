ombrix_add_fuzzer(localservice_http_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/localservice_http_fuzz.cpp
  LIBS localservice)
ombrix_add_fuzzer(localservice_datafile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/localservice_datafile_fuzz.cpp LIBS localservice_dataserver)
