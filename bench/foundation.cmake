# MD5 beside OpenSSL's on the same buffers; packets built, signed, parsed and verified.
find_package(OpenSSL REQUIRED)
ombrix_add_benchmark(foundation_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FoundationBench.cpp
  LIBS foundation OpenSSL::Crypto)
