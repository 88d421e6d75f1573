litgrid_add_fuzzer(lit_rule ${CMAKE_CURRENT_SOURCE_DIR}/lit_rule_fuzz.cpp litgrid_picture)
