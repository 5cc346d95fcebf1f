# Build helpers shared by every directory.
#
# Each family of the class library is a directory whose *.cpp files (other
# than *_test.cpp, *_mt_test.cpp, *_fuzz.cpp and *_bench.cpp) form the static
# library tq_<name>. Unit tests sit beside the code:
#   *_test.cpp     -> tq_<name>_test (GoogleTest)
#   *_mt_test.cpp  -> also part of tq_<name>_test, and built once more under
#                     ThreadSanitizer in the "tsan" sub-build
#   *_fuzz.cpp     -> one libFuzzer target each, built with clang in the
#                     "fuzz" sub-build
#
# TQ_SUBBUILD is empty for the ordinary build, "tsan", "fuzz" or "asan"
# otherwise. The "asan" sub-build is the whole tree under AddressSanitizer
# and UndefinedBehaviorSanitizer, of which only the targets of tq_asan_all
# (the schedd's multi-cluster tests) are built.

set(TQ_SUBBUILD "" CACHE STRING "Internal: sanitizer sub-build kind")
set(TQ_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)

if(TQ_SUBBUILD STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -g -O1)
  add_link_options(-fsanitize=thread)
elseif(TQ_SUBBUILD STREQUAL "fuzz")
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(TQ_SUBBUILD STREQUAL "asan")
  # Undefined behaviour stops the test like a memory fault does.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  # The tests are listed when the sub-build's own ctest runs, never while
  # building: the outer build runs them by name.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

set(TQ_ALL_FAMILIES "" CACHE INTERNAL "")
set(TQ_MT_FAMILIES "" CACHE INTERNAL "")
set(TQ_FUZZ_TARGETS "" CACHE INTERNAL "")

# tq_family(NAME <name> DIR <dir> [DEPS <tq_family names or other libs>...])
function(tq_family)
  cmake_parse_arguments(F "" "NAME;DIR" "DEPS;LIBS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${F_DIR})
  # A family whose directory does not exist yet is not built.
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB all_cpp CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(srcs "")
  set(tests "")
  set(mt_tests "")
  set(fuzzers "")
  foreach(f ${all_cpp})
    if(f MATCHES "_mt_test\\.cpp$")
      list(APPEND tests ${f})
      list(APPEND mt_tests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(f MATCHES "_bench\\.cpp$")
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/generated/stub_${F_NAME}.cpp)
    # Written only when it differs, so that a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${stub} CONTENT "// family ${F_NAME} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(tq_${F_NAME} STATIC ${srcs})
  target_include_directories(tq_${F_NAME} PUBLIC ${TQ_INCLUDE_DIRS})
  set(deps "")
  foreach(d ${F_DEPS})
    list(APPEND deps tq_${d})
  endforeach()
  target_link_libraries(tq_${F_NAME} PUBLIC ${deps} ${F_LIBS} PkgConfig::TIRPC Threads::Threads)
  set(TQ_ALL_FAMILIES ${TQ_ALL_FAMILIES} tq_${F_NAME} CACHE INTERNAL "")

  if(TQ_SUBBUILD STREQUAL "" AND TQ_BUILD_TESTS AND tests)
    add_executable(tq_${F_NAME}_test ${tests})
    target_link_libraries(tq_${F_NAME}_test PRIVATE tq_${F_NAME} GTest::gtest GTest::gmock tq_test_main)
    target_compile_definitions(tq_${F_NAME}_test PRIVATE TQ_TEST_DATA_DIR="${dir}/testdata")
    gtest_discover_tests(tq_${F_NAME}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
  if(TQ_SUBBUILD STREQUAL "tsan" AND mt_tests)
    add_executable(tq_${F_NAME}_mt_test ${mt_tests})
    target_link_libraries(tq_${F_NAME}_mt_test PRIVATE tq_${F_NAME} GTest::gtest GTest::gmock tq_test_main)
    target_compile_definitions(tq_${F_NAME}_mt_test PRIVATE TQ_TEST_DATA_DIR="${dir}/testdata")
    add_dependencies(tq_tsan_all tq_${F_NAME}_mt_test)
  endif()
  if(TQ_SUBBUILD STREQUAL "fuzz")
    foreach(fz ${fuzzers})
      get_filename_component(fzname ${fz} NAME_WE)
      add_executable(${fzname} ${fz})
      target_compile_options(${fzname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fzname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fzname} PRIVATE tq_${F_NAME})
      add_dependencies(tq_fuzz_all ${fzname})
    endforeach()
  endif()
endfunction()

# The delivered programs that are installed owned by root with the
# set-user-id bit.
set(TQ_SETUID_PROGRAMS Talvo_configurator Talvo_master)

# A program started once per job (the submit command, the starter,
# tqcheckpriv) links
# the static families it needs rather than the whole shared library, and
# the outside libraries statically too where their archives exist: loading
# and relocating the shared class library, the shared RPC library (with the
# Kerberos chain it pulls in), libcrypto and libmunge took most of each
# start.  The families then come by file, in one group, so that no shared
# copy of those libraries is put on the line after them.
find_library(TQ_TIRPC_A NAMES libtirpc.a)
find_library(TQ_CRYPTO_A NAMES libcrypto.a)
find_library(TQ_SSL_A NAMES libssl.a)
find_library(TQ_MUNGE_A NAMES libmunge.a)
function(tq_static_program TARGET)
  set(families ${ARGN})
  # The configuration family reads a configuration database through the
  # database layer.
  if("tq_config" IN_LIST families AND TARGET tq_db)
    list(APPEND families tq_db)
  endif()
  target_include_directories(${TARGET} PRIVATE ${TQ_INCLUDE_DIRS})
  if(TQ_TIRPC_A AND TQ_CRYPTO_A AND TQ_SSL_A AND TQ_MUNGE_A)
    set(archives "")
    foreach(f ${families})
      list(APPEND archives $<TARGET_FILE:${f}>)
    endforeach()
    add_dependencies(${TARGET} ${families})
    target_include_directories(${TARGET} PRIVATE ${TIRPC_INCLUDE_DIRS} ${MUNGE_INCLUDE_DIR})
    target_link_libraries(${TARGET} PRIVATE -Wl,--start-group ${archives} -Wl,--end-group
      ${TQ_MUNGE_A} ${TQ_SSL_A} ${TQ_CRYPTO_A} ${TQ_TIRPC_A} Threads::Threads ${CMAKE_DL_LIBS}
      -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--gc-sections)
    # No shared library of ours to find, so no search path at all: an empty
    # one would have the loader try the current directory first.
    set_target_properties(${TARGET} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  else()
    target_link_libraries(${TARGET} PRIVATE ${families} -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
endfunction()

# tq_program(NAME <name> SOURCES <files...> [LIBS ...] [STATIC <families...>]
# [SETUID]): a delivered program, built into bin/ of the build tree and
# installed into bin/ of the prefix; set-user-id root when SETUID is given or
# the name is one of TQ_SETUID_PROGRAMS.  With STATIC it links those static
# families (tq_static_program) instead of the shared class library.
function(tq_program)
  cmake_parse_arguments(P "SETUID" "NAME" "SOURCES;LIBS;STATIC" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_include_directories(${P_NAME} PRIVATE ${TQ_INCLUDE_DIRS})
  if(P_STATIC)
    tq_static_program(${P_NAME} ${P_STATIC})
  else()
    target_link_libraries(${P_NAME} PRIVATE tqrapi ${P_LIBS})
  endif()
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set(perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(P_SETUID OR P_NAME IN_LIST TQ_SETUID_PROGRAMS)
    list(APPEND perms SETUID)
  endif()
  install(TARGETS ${P_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${perms})
  set_property(GLOBAL APPEND PROPERTY TQ_PROGRAMS ${P_NAME})
endfunction()

# tq_component(NAME <name> LIBS <libs...>): a program's own component in the
# current directory: its *.cpp files (other than tests, fuzzers and
# benchmarks) form the static library tq_<name>, and its *_test.cpp files the
# test binary tq_<name>_test.
function(tq_component)
  cmake_parse_arguments(C "" "NAME" "LIBS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs "")
  set(tests "")
  set(mt_tests "")
  foreach(f ${all_cpp})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
      if(f MATCHES "_mt_test\\.cpp$")
        list(APPEND mt_tests ${f})
      endif()
    elseif(NOT f MATCHES "_(fuzz|bench)\\.cpp$")
      list(APPEND srcs ${f})
    endif()
  endforeach()
  add_library(tq_${C_NAME} STATIC ${srcs})
  target_include_directories(tq_${C_NAME} PUBLIC ${TQ_INCLUDE_DIRS})
  target_link_libraries(tq_${C_NAME} PUBLIC ${C_LIBS})
  # The ThreadSanitizer build: only the multi-threaded tests.
  if(TQ_SUBBUILD STREQUAL "tsan")
    if(mt_tests)
      add_executable(tq_${C_NAME}_mt_test ${mt_tests})
      target_link_libraries(tq_${C_NAME}_mt_test PRIVATE tq_${C_NAME} GTest::gtest GTest::gmock tq_test_main)
      add_dependencies(tq_tsan_all tq_${C_NAME}_mt_test)
    endif()
    return()
  endif()
  if(TQ_BUILD_TESTS AND tests)
    add_executable(tq_${C_NAME}_test ${tests})
    target_link_libraries(tq_${C_NAME}_test PRIVATE tq_${C_NAME} GTest::gtest GTest::gmock tq_test_main)
    gtest_discover_tests(tq_${C_NAME}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES
      PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()
