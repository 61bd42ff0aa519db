# How the build saves time: a compiler cache, used when installed (scripts/setup.sh installs
# it), with a switch to turn it off.
#
# ccache: every compile goes through it, keyed so that another checkout of the tree on the
# same machine (a fresh clone, a git worktree, CI's clone) reuses the objects of this one.
#   CCACHE_BASEDIR     the source root: absolute paths below it reach the compiler (and the
#                      cache key) relative, so the same file compiles to the same key
#                      wherever the tree lies;
#   CCACHE_NOHASHDIR   the working directory is not part of the key; the debug information
#                      names its directories relative to the source root instead
#                      (-fdebug-prefix-map), so an object taken from the cache says nothing
#                      of the tree it was built in;
#   CCACHE_DEPEND      the headers that a compile read come from the compiler's own list of
#                      them (-MD, which every compile here has), so a miss does not run the
#                      preprocessor a second time: on a cold cache that run cost about a
#                      tenth of Clang's compile time.
# The cache is one per machine for root (/var/cache/vezevodu-ccache, beside the tests' FIPS
# provider), so that every checkout and CI's runs, whatever their HOME, share it; another
# user keeps ccache's own default (or CCACHE_DIR, when set).
#
# The linker stays the system's: the executables' symbol tables must name OpenSSL's symbols
# with their versions ("SSL_CTX_new@OPENSSL_3.0.0"), which the FIPS self-check counts, and
# links are about 1% of the build's time.
option(VZ_CCACHE "Compile through ccache when it is installed" ON)

find_program(VZ_CCACHE_PROGRAM ccache)
if(VZ_CCACHE AND VZ_CCACHE_PROGRAM)
  set(vz_ccache_env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
                    CCACHE_MAXSIZE=20G)
  if(DEFINED ENV{CCACHE_DIR})
    list(APPEND vz_ccache_env CCACHE_DIR=$ENV{CCACHE_DIR})
  else()
    execute_process(COMMAND id -u OUTPUT_VARIABLE vz_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(vz_uid STREQUAL "0")
      file(MAKE_DIRECTORY /var/cache/vezevodu-ccache)
      list(APPEND vz_ccache_env CCACHE_DIR=/var/cache/vezevodu-ccache)
    endif()
  endif()
  set(vz_launcher env ${vz_ccache_env} ${VZ_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${vz_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${vz_launcher})
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
  message(STATUS "Compiling through ${VZ_CCACHE_PROGRAM} (base directory ${CMAKE_SOURCE_DIR})")
endif()
