# Helpers that every library folder uses, so that adding a source or a test
# file never needs an edit of a build file.
#
# quarry_library(<name> LANG C|CXX DIR <dir> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                [INCLUDE <dirs...>])
#   A static library from every *.c (LANG C) or *.c and *.cc (LANG CXX) file under <dir>/source
#   (recursively). Public include directory: <dir>/include, plus the INCLUDE dirs.
#   SRC_DIR overrides <dir>/source, EXCLUDE takes regular expressions of sources to leave out,
#   SOURCES adds sources from elsewhere (generated ones).
#
# quarry_tests(<name> DIR <tests dir> DEPS <targets...> [LABELS <labels...>] [SHARDS <n>] [COST <n>] [FLAT])
#   One GoogleTest executable from every *_test.cc under <tests dir> (recursively; FLAT: that folder
#   only), plus every *_support.cc there (shared fixtures), linked with the watchdog of tests/support
#   (quarry_test_watchdog, compiled once for all programs). Registered with CTest as one test per
#   program, or as <n> shards of it (SHARDS) named <name>.<i>of<n>: each shard runs every n-th case
#   in one process (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX), so a suite's set-up runs once per shard,
#   not once per case. Labels: LABELS (default: unit). COST: a rough
#   number of seconds per shard, so that CTest starts the long shards first on a fresh build.
#
#   Running part of it:
#     ctest -R quarry_e2e_tests                       every shard of one program
#     ctest -R 'quarry_e2e_tests\.3of8'               one shard
#     GTEST_FILTER='CaskQuery.*' ctest -R quarry_e2e_tests --output-on-failure
#                                                     one test or suite (each shard runs its share)
#     build/test/tests/e2e/quarry_e2e_tests --gtest_filter=CaskQuery.RowsAcrossBlocksAndALostBlock
#                                                     the program itself (gtest flags as usual)
#   A test program that makes no progress for 60 s stops with the name of its test (the watchdog of
#   tests/support/test_watchdog.cc); QUARRY_TEST_WATCHDOG_SECONDS=0 turns it off under a debugger.

function(quarry_library name)
  cmake_parse_arguments(Q "" "LANG;DIR;SRC_DIR" "DEPS;PRIVATE_DEPS;INCLUDE;EXCLUDE;SOURCES" ${ARGN})
  if(NOT Q_SRC_DIR)
    set(Q_SRC_DIR ${Q_DIR}/source)
  endif()
  if(Q_LANG STREQUAL "C")
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${Q_SRC_DIR}/*.c)
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${Q_SRC_DIR}/*.c ${Q_SRC_DIR}/*.cc)
  endif()
  foreach(_ex IN LISTS Q_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_ex}")
  endforeach()
  list(APPEND _srcs ${Q_SOURCES})
  if(NOT _srcs)
    # A library with no sources yet: an interface target so dependants link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${Q_DIR}/include ${Q_INCLUDE})
    target_link_libraries(${name} INTERFACE ${Q_DEPS} ${Q_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${Q_DIR}/include ${Q_INCLUDE})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  quarry_target_warnings(${name})
endfunction()

function(quarry_tests name)
  if(NOT QUARRY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "FLAT" "DIR;SHARDS;COST" "DEPS;LABELS" ${ARGN})
  if(Q_FLAT)
    set(_glob GLOB)
  else()
    set(_glob GLOB_RECURSE)
  endif()
  file(${_glob} _srcs CONFIGURE_DEPENDS ${Q_DIR}/*_test.cc ${Q_DIR}/*_test.c)
  if(NOT _srcs)
    return()
  endif()
  file(${_glob} _support CONFIGURE_DEPENDS ${Q_DIR}/*_support.cc ${Q_DIR}/*_support.c)
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  if(NOT Q_SHARDS)
    set(Q_SHARDS 1)
  endif()
  add_executable(${name} ${_srcs} ${_support})
  # Shared test helpers: #include "support/<name>.h" (tests/support).
  target_include_directories(${name} PRIVATE ${Q_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest_main GTest::gmock Threads::Threads quarry_test_watchdog)
  quarry_target_warnings(${name})
  if(Q_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}")
    if(Q_COST)
      set_tests_properties(${name} PROPERTIES COST ${Q_COST})
    endif()
    return()
  endif()
  math(EXPR _last "${Q_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    set(_test ${name}.${_i}of${Q_SHARDS})
    add_test(NAME ${_test} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${_test} PROPERTIES LABELS "${Q_LABELS}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${Q_SHARDS};GTEST_SHARD_INDEX=${_i}")
    if(Q_COST)
      set_tests_properties(${_test} PROPERTIES COST ${Q_COST})
    endif()
  endforeach()
endfunction()

# quarry_service_model(<prefix> TABLE <tools/models/x.model>)
#   Generates a service model with tools/gen_model.py at build time. Sets <prefix>_SOURCES (the
#   generated sources, to pass to quarry_library SOURCES) and <prefix>_INCLUDE (the folder of the
#   generated headers). The list of files comes from the generator at configure time, so a changed
#   table or generator re-runs CMake.
function(quarry_service_model prefix)
  cmake_parse_arguments(Q "" "TABLE" "" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_gen ${PROJECT_SOURCE_DIR}/tools/gen_model.py)
  # The protocol modules gen_model.py loads, the rule sets beside the tables and the tables a model
  # names under tools/tables/ (operation tables) are inputs too.
  file(GLOB _gen_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_model_*.py
       ${PROJECT_SOURCE_DIR}/tools/models/*.json ${PROJECT_SOURCE_DIR}/tools/tables/*/*.tsv)
  get_filename_component(_name ${Q_TABLE} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${_name})
  # The protocol modules decide the file list too (a client split into several sources).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_gen} ${_gen_inputs} ${Q_TABLE})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_gen} ${Q_TABLE} --list
    OUTPUT_VARIABLE _list ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Model table ${Q_TABLE} is not valid:\n${_err}")
  endif()
  string(REGEX REPLACE "\n$" "" _list "${_list}")
  string(REPLACE "\n" ";" _list "${_list}")
  set(_outputs "")
  set(_sources "")
  foreach(_f IN LISTS _list)
    list(APPEND _outputs ${_out}/${_f})
    if(_f MATCHES "\\.cc$")
      list(APPEND _sources ${_out}/${_f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${Python3_EXECUTABLE} ${_gen} ${Q_TABLE} --out ${_out}
    DEPENDS ${_gen} ${_gen_inputs} ${Q_TABLE}
    COMMENT "Generating the ${_name} model"
    VERBATIM)
  set(${prefix}_SOURCES ${_sources} PARENT_SCOPE)
  set(${prefix}_INCLUDE ${_out}/include PARENT_SCOPE)
endfunction()
