litgrid_add_fuzzer(blobscan ${CMAKE_CURRENT_SOURCE_DIR}/blobscan_fuzz.cpp blobscan litgrid_common)
