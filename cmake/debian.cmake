# The Debian package: "cpack -G DEB" in a built tree writes litgrid_VERSION_ARCH.deb
# holding everything "cmake --install" installs, the copyright file included.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(LITGRID_MAINTAINER "litgrid developers <maintainers@litgrid.invalid>"
  CACHE STRING "Maintainer line of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME litgrid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "analysis of two-level (lit and unlit) pictures")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Programs and C++ libraries that turn a picture into a text grid of lit and
unlit cells (bmpgrid), find, tag and measure the blocks of a grid or a picture
(blobscan), filter a grid down to its outlines (rimmark) and plot the line
through two points (slopeplot). Pictures are told by their first bytes and
read row by row: PNG with libpng, JPEG with libjpeg-turbo, TIFF with libtiff,
GIF with giflib, BMP and PNM with the toolkit's own readers. The static
libraries blobscan, regionrec and floodkit come with their headers, a CMake
package and a pkg-config file.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LITGRID_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Depends comes from the programs' own shared libraries (the decoding
# libraries, the C and C++ runtimes) with the versions of this machine's
# symbol files; CPack needs dpkg-shlibdeps (package dpkg-dev) and file for that.
find_program(LITGRID_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(LITGRID_FILE file)
if(LITGRID_DPKG_SHLIBDEPS AND LITGRID_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(LITGRID_PROGRAMS)
  # By hand: the runtime packages of the decoding libraries the programs link.
  message(STATUS "dpkg-shlibdeps or file not found: the Debian package's Depends is named by hand")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libpng16-16, libjpeg62-turbo, libtiff6, libgif7, zlib1g, libstdc++6, libgcc-s1, libc6")
endif()
# The Python module, when built, is for this Python's version and needs numpy;
# the programs and libraries do not, so the package only recommends them.
if(LITGRID_BUILD_PYTHON)
  set(py ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "python3 (>= ${py}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy")
endif()
include(CPack)
