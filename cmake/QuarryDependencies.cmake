# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(IODBC REQUIRED IMPORTED_TARGET libiodbc)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(quarry_rapidjson INTERFACE)
target_include_directories(quarry_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# RapidJSON 1.1 offsets a null stack pointer on its first push, which clang's UndefinedBehaviorSanitizer
# reports (gcc's does not check it): code that includes it is built without that one check.
if(QUARRY_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(quarry_rapidjson INTERFACE -fno-sanitize=pointer-overflow)
endif()
# ODBC headers only (no driver-manager library): the driver itself never links
# libiodbc; only the end-to-end tests and the demo do.
add_library(quarry_odbc_headers INTERFACE)
target_include_directories(quarry_odbc_headers SYSTEM INTERFACE ${IODBC_INCLUDE_DIRS})
if(QUARRY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The installed header that the test programs' precompiled header is made from (QuarryTargets.cmake).
  find_file(QUARRY_GTEST_HEADER gtest/gtest.h REQUIRED)
endif()
if(QUARRY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
