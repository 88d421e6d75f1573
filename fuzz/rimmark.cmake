litgrid_add_fuzzer(rimmark ${CMAKE_CURRENT_SOURCE_DIR}/rimmark_fuzz.cpp rimmark_core)
