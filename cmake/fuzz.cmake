# GW_FUZZ: builds the libFuzzer targets of tests/fuzz. Everything is compiled
# with coverage instrumentation and ASan/UBSan so that the fuzzers see inside
# the libraries; only the fuzz targets link libFuzzer's main.
#
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -DGW_FUZZ=ON
option(GW_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(GW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GW_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(GW_SANITIZE)
    message(FATAL_ERROR "GW_FUZZ brings its own sanitizers: leave GW_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
