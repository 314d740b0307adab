# The program's own file readers on arbitrary bytes: call-history records,
# language files and the OEM file.
ombrix_add_fuzzer(appfiles_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appfiles_fuzz.cpp
  LIBS app_history app_lang app_oem app_textfiles)
