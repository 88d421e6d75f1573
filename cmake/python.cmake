# python.cmake - finds the Python and pybind11 that the module litgrid is built
# with. Unless Python3_EXECUTABLE is given, the first python3 on PATH that can
# import numpy is taken (the module is useless to a Python without it), else
# the first python3 of all.
if(NOT Python3_EXECUTABLE)
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS path_dirs)
    if(EXISTS "${dir}/python3")
      execute_process(COMMAND "${dir}/python3" -c "import numpy"
        RESULT_VARIABLE no_numpy OUTPUT_QUIET ERROR_QUIET)
      if(no_numpy EQUAL 0)
        set(Python3_EXECUTABLE "${dir}/python3")
        break()
      endif()
    endif()
  endforeach()
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(Python3_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
endif()

set(python_help "Build the Python package litgrid: AUTO (when pybind11-dev and python3-dev are found), ON or OFF")
get_property(python_choice_help CACHE LITGRID_PYTHON PROPERTY HELPSTRING)
get_property(python_choice_type CACHE LITGRID_PYTHON PROPERTY TYPE)
if(python_choice_type STREQUAL "BOOL" AND python_choice_help STREQUAL "Build the Python module litgrid")
  # A build folder configured before the choice had AUTO kept the module off
  # once pybind11 was missing at its first configure: it looks again now.
  set(LITGRID_PYTHON AUTO CACHE STRING "${python_help}" FORCE)
endif()
set(LITGRID_PYTHON AUTO CACHE STRING "${python_help}")
set_property(CACHE LITGRID_PYTHON PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${LITGRID_PYTHON}" python_choice)
set(python_found OFF)
if(Python3_FOUND AND pybind11_FOUND)
  set(python_found ON)
endif()
# LITGRID_BUILD_PYTHON: whether this configure builds the package.
if(python_choice STREQUAL "AUTO")
  set(LITGRID_BUILD_PYTHON ${python_found})
  if(NOT python_found)
    message(STATUS "Python package litgrid not built: pybind11 (pybind11-dev) or Python's development files (python3-dev) not found; looked for again at the next configure")
  endif()
elseif(python_choice)
  if(NOT python_found)
    message(FATAL_ERROR "LITGRID_PYTHON=ON needs pybind11 (pybind11-dev) and Python's development files (python3-dev)")
  endif()
  set(LITGRID_BUILD_PYTHON ON)
else()
  set(LITGRID_BUILD_PYTHON OFF)
endif()

# Where the package is installed, relative to the prefix: by default the
# folders Debian's python3 reads, lib/python3/dist-packages under /usr (the
# Debian package) and lib/python3.X/dist-packages under any other prefix
# (/usr/local/lib/python3.X/dist-packages is on Debian's path; nothing under
# /usr/local/lib/python3/ is). Chosen when installing, from the prefix then
# given; LITGRID_PYTHON_INSTALL_DIR, when set, is used under every prefix.
set(python_dir_help "Where the Python package is installed, relative to the prefix (empty: lib/python3/dist-packages under /usr, else lib/python3.X/dist-packages)")
get_property(python_dir_old_help CACHE LITGRID_PYTHON_INSTALL_DIR PROPERTY HELPSTRING)
if(python_dir_old_help STREQUAL "Where the Python module is installed, relative to the prefix" AND
   LITGRID_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
  # The former default, left in the cache by an earlier configure.
  set(LITGRID_PYTHON_INSTALL_DIR "" CACHE STRING "${python_dir_help}" FORCE)
endif()
set(LITGRID_PYTHON_INSTALL_DIR "" CACHE STRING "${python_dir_help}")
if(LITGRID_BUILD_PYTHON)
  set(LITGRID_PYTHON_VERSIONED_DIR lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
endif()
# The Python that runs the package's tests: the one it is built for.
set(LITGRID_PYTHON_EXECUTABLE "${Python3_EXECUTABLE}")
