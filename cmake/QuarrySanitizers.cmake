# QUARRY_SANITIZE="address;undefined" or "thread" instruments every target.
if(QUARRY_SANITIZE)
  string(REPLACE ";" "," _quarry_san "${QUARRY_SANITIZE}")
  add_compile_options(-fsanitize=${_quarry_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_quarry_san})
endif()
