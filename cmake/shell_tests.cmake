# litgrid_shell_test(NAME DRIVER [ARGS arg...] [LABELS label...]
#                    [PROPERTIES prop value...])
#
# Registers the shell driver DRIVER (it sources tests/cli_lib.sh) run by bash
# with ARGS. A driver with lines `section SECTION` gives one test per section,
# NAME.SECTION, each running only its own section (CLI_SECTION); a driver
# without them gives the one test NAME. Every test gets CLI_LIB in its
# environment, the LABELS, and the test PROPERTIES given (not ENVIRONMENT).
# Editing the driver configures again, so that a new section is registered.
function(litgrid_shell_test name driver)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;LABELS;PROPERTIES")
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
  set(props ${arg_PROPERTIES})
  if(arg_LABELS)
    list(APPEND props LABELS "${arg_LABELS}")
  endif()
  if(NOT sections)
    add_test(NAME ${name} COMMAND bash ${driver} ${arg_ARGS})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "CLI_LIB=${LITGRID_CLI_LIB}" ${props})
    return()
  endif()
  foreach(section IN LISTS sections)
    add_test(NAME ${name}.${section} COMMAND bash ${driver} ${arg_ARGS})
    set_tests_properties(${name}.${section} PROPERTIES
      ENVIRONMENT "CLI_LIB=${LITGRID_CLI_LIB};CLI_SECTION=${section}" ${props})
  endforeach()
endfunction()
