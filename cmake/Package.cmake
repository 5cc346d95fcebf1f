# The Debian packages of the installed tree: `cpack -G DEB` in the build
# directory (docs/install.md) makes two of one build, "talvoren" (the
# component "main": everything the install rules name without a component)
# and "talvoren-peers" (the component "peers": the stand-ins of the central
# manager, the startd and its starter, and tqsubmit).  The test tools and the
# test doubles never go in.
set(CPACK_PACKAGE_NAME "talvoren")
set(CPACK_PACKAGE_VENDOR "Talvoren")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvoren batch workload manager for clusters of Linux machines")
set(CPACK_PACKAGE_CONTACT "Talvoren administrators <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main peers)
set(CPACK_COMPONENT_MAIN_DESCRIPTION "Talvoren batch workload manager for clusters of Linux machines")
set(CPACK_COMPONENT_PEERS_DESCRIPTION
  "Talvoren stand-in peers: central manager, startd and starter, and tqsubmit for a cluster that runs jobs")
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME "talvoren")
set(CPACK_DEBIAN_PEERS_PACKAGE_NAME "talvoren-peers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The packages of the libraries the programs link, found by dpkg-shlibdeps;
# libtqrapi.so is the package's own (cluster.install checks that libmunge2
# is among them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PEERS_PACKAGE_DEPENDS "talvoren (= ${PROJECT_VERSION})")
# The database layer loads the ODBC driver manager at run time, only for a
# configuration database, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS "libodbc2, libsqliteodbc")
include(CPack)
