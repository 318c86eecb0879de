# Hooked into the main project by scripts/fuzz
# (-DCMAKE_PROJECT_tunlab-service_INCLUDE=tests/fuzz/enable.cmake): every
# library gets fuzzer coverage and ASan+UBSan, and the targets of
# targets.cmake are added once the libraries exist.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()
# -O1 with line tables only: fuzzing needs speed and stack lines, and full
# debug information would double the build's time.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -O1 -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
set(TUNLAB_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${TUNLAB_FUZZ_DIR}/targets.cmake)
