# Compile through ccache when it is installed. CCACHE_BASEDIR and
# CCACHE_NOHASHDIR (set by scripts/build.sh) let a fresh clone in another
# folder reuse the cache of an earlier build with the same flags.
find_program(QUARRY_CCACHE ccache)
if(QUARRY_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUARRY_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUARRY_CCACHE})
endif()
