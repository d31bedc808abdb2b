# Every tree compiles through ccache when it is installed. Its directory is
# kept beside the test peer and the Debian roots, and paths are made relative
# to the checkout, so a second clone or worktree reuses the first one's objects.
# AGENT_CCACHE=OFF turns it off.
option(AGENT_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(AGENT_CCACHE AND CCACHE_PROGRAM)
  if(DEFINED ENV{AGENT_CACHE_DIR})
    set(_cache_root "$ENV{AGENT_CACHE_DIR}")
  else()
    set(_cache_root "$ENV{HOME}/.cache/gpu-node-agent")
  endif()
  set(_launcher ${CMAKE_COMMAND} -E env
    "CCACHE_DIR=${_cache_root}/ccache" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=8G ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
