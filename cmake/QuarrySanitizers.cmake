# QUARRY_SANITIZE="address;undefined" or "thread" instruments every target.
if(QUARRY_SANITIZE)
  string(REPLACE ";" "," _quarry_san "${QUARRY_SANITIZE}")
  add_compile_options(-fsanitize=${_quarry_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_quarry_san})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QUARRY_SANITIZE MATCHES "address|undefined")
    # Clang links its sanitizer runtime statically into executables only, so a shared library linked
    # with --no-undefined (the driver) would miss its symbols. The shared runtime, as gcc uses, gives
    # executables and shared libraries the same one; the run path lets the programs find it.
    add_link_options(-shared-libsan)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE _quarry_san_runtime
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_quarry_san_dir "${_quarry_san_runtime}" DIRECTORY)
    if(IS_DIRECTORY "${_quarry_san_dir}")
      add_link_options(-Wl,-rpath,${_quarry_san_dir})
    endif()
  endif()
endif()
