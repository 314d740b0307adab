# Language files through the language editor's reader and writer.
ombrix_add_fuzzer(langfile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/langfile_fuzz.cpp
  LIBS app_langedit)
