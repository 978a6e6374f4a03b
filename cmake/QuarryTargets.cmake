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
#   only), plus every *_support.cc there (shared fixtures), compiled with a precompiled <gtest/gtest.h>
#   (quarry_gtest_pch below) and linked with the watchdog of tests/support (quarry_test_watchdog,
#   compiled once for all programs). Registered with CTest as one test per program, or as <n>
#   shards of it (SHARDS) named <name>.<i>of<n>: each shard runs every n-th case in one process
#   (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX), so a suite's set-up runs once per shard, not once per
#   case. Labels: LABELS (default: unit). COST: a rough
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
  quarry_gtest_pch(${name} ${Q_DEPS})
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

# quarry_fork_tests(<test program> <GoogleTest filter>)
#   The cases of <program> that must run without a sanitizer (the filter names them), registered once
#   more, as one CTest test <program>.fork with the label fork, in the builds without a sanitizer (the
#   plain flavour of scripts/build.sh, which builds only the programs of the target quarry_fork_tests).
#   Today these are the cases that fork while other threads of the program call: AddressSanitizer's
#   allocator is not fork-safe (nor is ThreadSanitizer's), so those that a sanitizer cannot hold skip
#   themselves under it, and scripts/test.sh runs them all in the plain build (ctest -L fork); a case
#   that must run without a sanitizer for another reason joins the same way. The sanitizer builds
#   register nothing more: their own run of the program holds these cases already. The plain build is
#   where these cases must run, so such a test fails when it ran none (a filter that selects no case:
#   GoogleTest's "Running 0 tests from ..." line) or when one of its cases skipped itself (its
#   "[  SKIPPED ]" line), whatever the program's exit code.
function(quarry_fork_tests name filter)
  if(NOT TARGET ${name} OR QUARRY_SANITIZE)
    return()
  endif()
  add_test(NAME ${name}.fork COMMAND ${name} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name}.fork PROPERTIES LABELS fork
    FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests from;\\[  SKIPPED \\]")
  if(NOT TARGET quarry_fork_tests)
    add_custom_target(quarry_fork_tests)
  endif()
  add_dependencies(quarry_fork_tests ${name})
endfunction()

# quarry_gtest_pch(<test program> <the libraries it tests...>)
#   Compiles the program's C++ sources with <gtest/gtest.h> precompiled. Every test source includes it,
#   and its parse was a large part of each one's compile. A precompiled header is only read by
#   compiles with its own flags, so it is made once per set of compile options that the programs'
#   libraries bring (quarry_rapidjson's -fno-sanitize=pointer-overflow in the clang sanitizer builds
#   splits them in two; gcc-check has one set), by an object library named after that set
#   (quarry_gtest_pch, quarry_gtest_pch_<the options as an identifier>) and otherwise compiled as
#   the programs are: the flavour's sanitizers, optimisation and warnings, executable code (-fPIE),
#   GoogleTest's own options.
#   clang: the installed header itself is compiled as the precompiled header (the library's one
#     "object", never linked), and the programs' C++ sources read it with -include-pch. They wait for
#     it through <library>_ready (a dependency on the library itself would not make them wait for its
#     object), and are compiled again when a GoogleTest header changes, as their dependency files
#     list those headers. (target_precompile_headers makes it from wrapper files in the build folder,
#     whose paths clang records and checks at every use: a precompiled header that the compiler cache
#     hands to a clone in another folder then fails there once the folder that made it is gone or has
#     changed them. The installed header's path is the same in every clone.) The header comes in
#     first through -include gtest/gtest.h, found on the system include path, so that it counts as
#     a system header as in every other compile (its own warnings unreported); as the main file it
#     then adds nothing (its include guard). -fno-pch-timestamp leaves the time of the build out, so
#     that the cache can hand the precompiled header on.
#   gcc: target_precompile_headers(REUSE_FROM), as gcc checks no paths when it reads one (a source
#     file tests/support/gtest_pch.cc makes the object library). -Winvalid-pch, an error here, says
#     when flags differ.
function(quarry_gtest_pch name)
  # The compile options that the libraries bring, through every public link.
  set(_todo ${ARGN})
  set(_seen "")
  set(_options "")
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(NOT TARGET ${_lib} OR _lib IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    get_target_property(_lib_options ${_lib} INTERFACE_COMPILE_OPTIONS)
    if(_lib_options)
      list(APPEND _options ${_lib_options})
    endif()
    get_target_property(_lib_libs ${_lib} INTERFACE_LINK_LIBRARIES)
    if(_lib_libs)
      list(APPEND _todo ${_lib_libs})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES _options)
  set(_pch quarry_gtest_pch)
  if(_options)
    string(MAKE_C_IDENTIFIER "${_options}" _id)
    set(_pch ${_pch}_${_id})
  endif()
  if(NOT TARGET ${_pch})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_library(${_pch} OBJECT ${QUARRY_GTEST_HEADER})
      set_source_files_properties(${QUARRY_GTEST_HEADER} TARGET_DIRECTORY ${_pch} PROPERTIES LANGUAGE CXX)
      target_compile_options(${_pch} PRIVATE -xc++-header "SHELL:-include gtest/gtest.h" "SHELL:-Xclang -fno-pch-timestamp")
      add_custom_target(${_pch}_ready DEPENDS $<TARGET_OBJECTS:${_pch}>)
      # gcc's source of the same library (quarry_check_test_sources).
      set_property(GLOBAL APPEND PROPERTY QUARRY_TEST_SOURCES_ELSEWHERE ${PROJECT_SOURCE_DIR}/tests/support/gtest_pch.cc)
    else()
      add_library(${_pch} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/gtest_pch.cc)
      target_precompile_headers(${_pch} PRIVATE <gtest/gtest.h>)
    endif()
    set_target_properties(${_pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${_pch} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} ${_options})
    target_link_libraries(${_pch} PRIVATE GTest::gtest)
    quarry_target_warnings(${_pch})
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-include-pch;$<TARGET_OBJECTS:${_pch}>>")
    add_dependencies(${name} ${_pch}_ready)
  else()
    target_precompile_headers(${name} REUSE_FROM ${_pch})
  endif()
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

# quarry_check_test_sources()
#   Called once at the end of the top-level configure, with the tests on: fails the configure
#   (naming the files) when a C or C++ source under tests/ is compiled into no target. A test
#   program collects its folder's *_test.cc and *_support.cc (quarry_tests), and a few sources join
#   programs by hand (target_sources); a test file named otherwise, or in a folder no program
#   collects, would otherwise pass silently, as a test that never runs. The sources are read from
#   every target the configure made, in every folder, so a file compiled by a test program, a fake,
#   an end-to-end hook library or the tests' support library counts, however it was added. A source
#   that only another flavour compiles (tests/support/gtest_pch.cc, gcc's precompiled header; a
#   source of tests/ that bench/ compiled would be another) is named in the global property
#   QUARRY_TEST_SOURCES_ELSEWHERE by the code that leaves it out. The glob is checked at every build
#   (CONFIGURE_DEPENDS): a file added later fails the next build's configure.
function(quarry_check_test_sources)
  file(GLOB_RECURSE _present CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.c)
  get_property(_compiled GLOBAL PROPERTY QUARRY_TEST_SOURCES_ELSEWHERE)
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      get_target_property(_sources ${_target} SOURCES)
      if(_type STREQUAL "INTERFACE_LIBRARY" OR NOT _sources)
        continue()
      endif()
      get_target_property(_source_dir ${_target} SOURCE_DIR)
      foreach(_source IN LISTS _sources)
        if(_source MATCHES "^\\$<")
          continue()
        endif()
        get_filename_component(_source ${_source} ABSOLUTE BASE_DIR ${_source_dir})
        list(APPEND _compiled ${_source})
      endforeach()
    endforeach()
  endwhile()
  set(_stray)
  foreach(_source IN LISTS _present)
    if(NOT _source IN_LIST _compiled)
      file(RELATIVE_PATH _relative ${PROJECT_SOURCE_DIR} ${_source})
      list(APPEND _stray ${_relative})
    endif()
  endforeach()
  if(_stray)
    list(JOIN _stray "\n  " _list)
    message(FATAL_ERROR "Test sources that no program compiles (name a test *_test.cc and a shared "
                        "fixture *_support.cc in a folder that a quarry_tests program collects, or add "
                        "the file to a program with target_sources):\n  ${_list}")
  endif()
endfunction()
