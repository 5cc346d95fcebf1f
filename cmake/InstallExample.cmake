# Run at installation: the installed one-machine example's RELEASEDIR
# becomes the prefix the programs were built for (the one their run path
# and the configurator's path name), wherever the files are staged.
set(f "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TQ_EXAMPLE_FILE}")
file(READ "${f}" text)
string(REGEX REPLACE "\nRELEASEDIR( *)= [^\n]*" "\nRELEASEDIR\\1= ${TQ_BUILT_PREFIX}" text "${text}")
file(WRITE "${f}" "${text}")
