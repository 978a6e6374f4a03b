# Warning flags shared by every target of the project. QUARRY_WARNINGS_AS_ERRORS turns every warning
# into an error; every flavour of scripts/build.sh sets it, so the tree stays warning-free with gcc
# (release, bench) and with clang (test, tsan).
option(QUARRY_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(QUARRY_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(QUARRY_WARNINGS_AS_ERRORS)
  list(APPEND QUARRY_WARNINGS -Werror)
endif()
function(quarry_target_warnings target)
  target_compile_options(${target} PRIVATE ${QUARRY_WARNINGS})
endfunction()
# Code that a driver call runs (the driver and the SDK) builds no static with a destructor: at process
# exit such a destructor would run while another thread may still be inside a call that reads the
# static. clang says where one is declared; the few statics whose destructor is the exit work itself
# say so where they are declared and silence the warning there.
function(quarry_no_exit_time_destructors target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wexit-time-destructors>)
  endif()
endfunction()
