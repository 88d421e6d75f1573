# How the tests are declared.
#
# Threaded tests: every test that runs code on several threads (a ThreadPool,
# a program's --threads) carries the ctest label "threads", given where the
# test is declared; the ThreadSanitizer suite runs that label (ctest -L
# threads) and builds the target threaded_tests, which depends on what those
# tests run. Those of them that go over many thread counts of many scenes
# (every count from 2 to more than the rows, say), or over an input of
# hundreds of millions of cells, are soaks, labelled
# "threads-soak" instead: under a sanitizer they repeat at great length paths
# that a threaded test of the same code left in the default run takes too, so
# the sanitizer suites leave them to ./test.sh --full (ctest -L '^threads');
# the normal suite runs them always. (One label a test: the discovered
# GoogleTest cases cannot carry a list.) Other labels: "packaging" (the tests
# that install or package the build) and "integration" (the module driven by
# Dask's pools and cluster), which the sanitizer suite too leaves to --full.
add_custom_target(threaded_tests)

# litgrid_gtests(TARGET PREFIX [THREADED filter] [SOAK filter]
#                [discovery options...])
#
# Registers the GoogleTest cases of TARGET as PREFIX.Suite.Name. THREADED is
# a gtest filter (Suite.Name or Suite.*, joined by ':') of the cases that run
# on several threads: those get the label "threads" and TARGET joins
# threaded_tests. SOAK is the filter of those of them that are soaks (above).
# Other arguments go to gtest_discover_tests.
function(litgrid_gtests target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "THREADED;SOAK" "")
  set(discover ${target} TEST_PREFIX "${prefix}." ${arg_UNPARSED_ARGUMENTS})
  if(NOT arg_THREADED)
    gtest_discover_tests(${discover})
    return()
  endif()
  gtest_discover_tests(${discover} TEST_FILTER "-${arg_THREADED}")
  if(arg_SOAK)
    gtest_discover_tests(${discover} TEST_FILTER "${arg_THREADED}-${arg_SOAK}" PROPERTIES LABELS threads)
    gtest_discover_tests(${discover} TEST_FILTER "${arg_SOAK}" PROPERTIES LABELS threads-soak)
  else()
    gtest_discover_tests(${discover} TEST_FILTER "${arg_THREADED}" PROPERTIES LABELS threads)
  endif()
  add_dependencies(threaded_tests ${target})
endfunction()

# litgrid_shell_test(NAME DRIVER [ARGS arg...] [THREADED [section...]]
#                    [SOAK section...] [NEEDS target...] [LABELS label...]
#                    [PROPERTIES prop value...])
#
# Registers the shell driver DRIVER (it sources tests/cli_lib.sh) run by bash
# with ARGS. A driver with lines `section SECTION` gives one test per section,
# NAME.SECTION, each running only its own section (CLI_SECTION); a driver
# without them gives the one test NAME. Every test gets CLI_LIB in its
# environment and the test PROPERTIES given (not ENVIRONMENT). THREADED alone
# labels every test of the driver "threads", THREADED with sections those
# sections' tests; the targets of NEEDS (the programs the driver runs) then
# join threaded_tests. SOAK names the threaded sections that are soaks
# (above). LABELS go to every test of the driver. Editing the driver
# configures again, so that a new section is registered.
function(litgrid_shell_test name driver)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;THREADED;SOAK;NEEDS;LABELS;PROPERTIES")
  set(all_threaded OFF)
  if("THREADED" IN_LIST ARGN AND NOT arg_THREADED)
    set(all_threaded ON)
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "litgrid_shell_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${driver})
  file(STRINGS ${driver} lines REGEX "^section[ \t]")
  set(sections "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^section[ \t]+([a-z0-9_-]+)[ \t]*$")
      message(FATAL_ERROR "${driver}: a section is named by lower-case letters, digits, _ and -: '${line}'")
    endif()
    # A section opened again goes on: one test still.
    if(NOT CMAKE_MATCH_1 IN_LIST sections)
      list(APPEND sections ${CMAKE_MATCH_1})
    endif()
  endforeach()
  foreach(section IN LISTS arg_THREADED arg_SOAK)
    if(NOT section IN_LIST sections)
      message(FATAL_ERROR "litgrid_shell_test(${name}): ${driver} has no section ${section}")
    endif()
  endforeach()
  if(all_threaded OR arg_THREADED)
    add_dependencies(threaded_tests ${arg_NEEDS})
  endif()
  if(NOT sections)
    add_test(NAME ${name} COMMAND bash ${driver} ${arg_ARGS})
    set(labels ${arg_LABELS})
    if(all_threaded)
      list(APPEND labels threads)
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "CLI_LIB=${LITGRID_CLI_LIB}" ${arg_PROPERTIES}
      LABELS "${labels}")
    return()
  endif()
  foreach(section IN LISTS sections)
    add_test(NAME ${name}.${section} COMMAND bash ${driver} ${arg_ARGS})
    set(labels ${arg_LABELS})
    if(all_threaded OR section IN_LIST arg_THREADED)
      if(section IN_LIST arg_SOAK)
        list(APPEND labels threads-soak)
      else()
        list(APPEND labels threads)
      endif()
    endif()
    set_tests_properties(${name}.${section} PROPERTIES
      ENVIRONMENT "CLI_LIB=${LITGRID_CLI_LIB};CLI_SECTION=${section}" ${arg_PROPERTIES} LABELS "${labels}")
  endforeach()
endfunction()
