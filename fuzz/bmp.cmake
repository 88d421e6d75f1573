litgrid_add_fuzzer(bmp ${CMAKE_CURRENT_SOURCE_DIR}/bmp_fuzz.cpp bmpgrid_core)
