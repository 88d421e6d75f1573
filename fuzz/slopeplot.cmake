litgrid_add_fuzzer(slopeplot ${CMAKE_CURRENT_SOURCE_DIR}/slopeplot_fuzz.cpp slopeplot_core)
