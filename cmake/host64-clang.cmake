# The 64-bit fuzz build: the stand-in build of cmake/host64.cmake with clang,
# whose libFuzzer, sanitizers and source-based coverage it needs (configure
# with -DRW_FUZZ=ON).
include(${CMAKE_CURRENT_LIST_DIR}/host64.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
