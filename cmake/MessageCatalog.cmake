# The message catalogue "talvo.cat", made at build time from the catalogued
# messages of the delivered programs' sources (tq_catalog_gen, then gencat)
# into build/nls/, and installed where the programs look for it
# (TQ_CATALOG_DIR, share/talvoren/nls/).  docs/install.md tells how a
# translation is made from build/nls/talvo.msg.
find_program(TQ_GENCAT gencat REQUIRED)
add_executable(tq_catalog_gen ${PROJECT_SOURCE_DIR}/cmake/MessageCatalog.cpp)
set(tq_catalog_sources "")
foreach(dir lib configurator schedd master resmgr commands regmgr programs)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND tq_catalog_sources ${found})
endforeach()
list(FILTER tq_catalog_sources EXCLUDE REGEX "_(test|mt_test|fuzz|bench)\\.cpp$|/testdata/|/tools/")
set(TQ_CATALOG_MSG ${CMAKE_BINARY_DIR}/nls/talvo.msg)
set(TQ_CATALOG_CAT ${CMAKE_BINARY_DIR}/nls/talvo.cat)
add_custom_command(OUTPUT ${TQ_CATALOG_MSG} ${TQ_CATALOG_CAT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/nls
  COMMAND tq_catalog_gen ${TQ_CATALOG_MSG} ${tq_catalog_sources}
  # gencat adds to a catalogue that exists: start from none.
  COMMAND ${CMAKE_COMMAND} -E rm -f ${TQ_CATALOG_CAT}
  COMMAND ${TQ_GENCAT} ${TQ_CATALOG_CAT} ${TQ_CATALOG_MSG}
  DEPENDS tq_catalog_gen ${tq_catalog_sources}
  COMMENT "Making the message catalogue talvo.cat"
  VERBATIM)
add_custom_target(tq_catalog ALL DEPENDS ${TQ_CATALOG_CAT})
install(FILES ${TQ_CATALOG_CAT} DESTINATION ${TQ_INSTALL_DATADIR}/nls
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
