litgrid_add_fuzzer(floodkit ${CMAKE_CURRENT_SOURCE_DIR}/floodkit_fuzz.cpp floodkit)
