litgrid_add_fuzzer(picture ${CMAKE_CURRENT_SOURCE_DIR}/picture_fuzz.cpp litgrid_picture)
