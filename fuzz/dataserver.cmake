ombrix_add_fuzzer(dataserver_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dataserver_fuzz.cpp LIBS dataproto)
