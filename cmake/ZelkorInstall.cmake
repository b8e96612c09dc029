# Installs the header, the library, zelkor.pc and a CMake package giving
# zelkor::zelkor.
include(CMakePackageConfigHelpers)

install(TARGETS zelkor EXPORT zelkorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelkor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zelkorTargets NAMESPACE zelkor::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelkor)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelkorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelkorConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelkor)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelkorConfig.cmake ${PROJECT_BINARY_DIR}/zelkorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelkor)

# zelkor.pc climbs from its own directory to the prefix: as many steps as
# the library directory is deep, plus one for pkgconfig/ (three for
# lib/x86_64-linux-gnu/pkgconfig). Library and include directories are
# written relative to the prefix; absolute ones are relative paths too, so a
# DESTDIR or an unpacked package still finds its own files.
file(RELATIVE_PATH ZELKOR_PC_CLIMB ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH ZELKOR_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ZELKOR_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" ZELKOR_PC_CLIMB "${ZELKOR_PC_CLIMB}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelkor.pc.in ${PROJECT_BINARY_DIR}/zelkor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
