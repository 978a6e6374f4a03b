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
