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
# quarry_tests(<name> DIR <tests dir> DEPS <targets...> [LABELS <labels...>] [FLAT])
#   One GoogleTest executable from every *_test.cc under <tests dir> (recursively; FLAT: that folder
#   only), plus every *_support.cc there (shared fixtures) and the watchdog of tests/support, registered with
#   CTest through gtest_discover_tests with the given labels (default: unit). Nothing when the folder
#   has no tests yet.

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
  cmake_parse_arguments(Q "FLAT" "DIR" "DEPS;LABELS" ${ARGN})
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
  add_executable(${name} ${_srcs} ${_support} ${PROJECT_SOURCE_DIR}/tests/support/test_watchdog.cc)
  # Shared test helpers: #include "support/<name>.h" (tests/support).
  target_include_directories(${name} PRIVATE ${Q_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  quarry_target_warnings(${name})
  # Labels are set by a file that CTest reads after the discovered list: gtest_discover_tests would
  # split a list of labels into separate properties.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60)
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_labels_file}
    "foreach(_t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${Q_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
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
