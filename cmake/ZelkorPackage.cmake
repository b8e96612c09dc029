# Binary packages, made by CPack from the install rules (library, header,
# zelkor.pc, the CMake package and the tools):
#   Linux:   a .deb, from a build configured with -DCMAKE_INSTALL_PREFIX=/usr
#            (the library then goes to lib/<multiarch>):  cpack -G DEB
#   Windows: a .zip of the mingw-w64 build (zelkor.dll in bin/, its import
#            library libzelkor.dll.a in lib/):            cpack -G ZIP
# scripts/package.sh makes both and checks them.
set(CPACK_PACKAGE_NAME zelkor)
set(CPACK_PACKAGE_VENDOR zelkor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Asynchronous TCP/UDP networking library with segment framing, encryption and proxy traversal")
set(CPACK_PACKAGE_CONTACT "zelkor developers")
set(CPACK_STRIP_FILES OFF)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zelkor-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # The install prefix the build was configured with (/usr for a system
  # package), not CPack's own default.
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  # Depends: computed from what the library and the tools link (libc,
  # libstdc++, libcrypto or libgcrypt).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A host loads it as a shared library and drives it through nine exported\nfunctions (zelkor.h). With the header, zelkor.pc, the CMake package\n(find_package(zelkor)) and the tools zelkor-cat and zelkor-peer.")
endif()

include(CPack)
