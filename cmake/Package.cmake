# The Debian package of the installed tree: `cpack -G DEB` in the build
# directory (docs/install.md). Only what install() rules name goes in; the
# test tools and the stand-in peers never do.
set(CPACK_PACKAGE_NAME "talvoren")
set(CPACK_PACKAGE_VENDOR "Talvoren")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvoren batch workload manager for clusters of Linux machines")
set(CPACK_PACKAGE_CONTACT "Talvoren administrators <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The packages of the libraries the programs link, found by dpkg-shlibdeps;
# libtqrapi.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
include(CPack)
