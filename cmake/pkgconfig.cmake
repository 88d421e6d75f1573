# litgrid.pc: lets a host without CMake build with
#   g++ host.cpp $(pkg-config --cflags --libs litgrid)
# The prefix is found from the file's own folder, so one file serves every
# install prefix (cmake --install --prefix DIR, DESTDIR, the package).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  # Absolute folders were asked for: they hold whatever the prefix.
  set(LITGRID_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(LITGRID_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(LITGRID_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  set(pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
else()
  file(RELATIVE_PATH up /x/${pc_dir} /x)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(LITGRID_PC_PREFIX "\${pcfiledir}/${up}")
  set(LITGRID_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(LITGRID_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/litgrid.pc.in ${CMAKE_CURRENT_BINARY_DIR}/litgrid.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/litgrid.pc DESTINATION ${pc_dir})
if(LITGRID_PROGRAMS)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/litgrid-picture.pc.in ${CMAKE_CURRENT_BINARY_DIR}/litgrid-picture.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/litgrid-picture.pc DESTINATION ${pc_dir})
endif()
