# Warning flags shared by every target of the project.
set(QUARRY_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
function(quarry_target_warnings target)
  target_compile_options(${target} PRIVATE ${QUARRY_WARNINGS})
endfunction()
