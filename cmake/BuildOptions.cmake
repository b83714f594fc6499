# Compile settings shared by every target of the project, carried by an
# interface library instead of global flags.
add_library(talvo_build_options INTERFACE)
target_compile_features(talvo_build_options INTERFACE cxx_std_20)

option(TALVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TALVO_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(talvo_build_options INTERFACE -Wall -Wextra -Wpedantic)
  if(TALVO_SANITIZE)
    target_compile_options(talvo_build_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(talvo_build_options INTERFACE -fsanitize=address,undefined)
  endif()
  if(TALVO_FUZZ)
    # Coverage feedback for all code under test, not only the fuzz targets.
    target_compile_options(talvo_build_options INTERFACE -fsanitize=fuzzer-no-link)
  endif()
endif()

# Windows executables carry the C and C++ runtimes and the threading library
# inside, so that they run on a Windows machine that has none of mingw-w64's
# DLLs. Link options only reach the link of executables and shared libraries.
if(MINGW)
  target_link_options(talvo_build_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# For test code only (unit tests, fuzz replays): GCC 12 at -O3 reports
# out-of-bounds copies and compares inside std::vector that cannot happen (a
# known false positive); test code builds and compares byte vectors that way.
add_library(talvo_test_code_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvo_test_code_options INTERFACE -Wno-array-bounds
                         -Wno-stringop-overread -Wno-stringop-overflow)
endif()

# ccache as the compiler launcher, where it is installed and the preset asks
# for it (TALVO_CCACHE): a build folder made anew compiles nothing already
# compiled with the same flags. Paths under the source tree are hashed
# relative to it and the build folder is left out of the hash; a unity
# build's units name their files by absolute paths, so a clone in another
# folder finds only what the `run` build compiled file by file.
option(TALVO_CCACHE "Compile through ccache when it is installed" OFF)
if(TALVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TALVO_CCACHE_PROGRAM ccache DOC "ccache, the compiler launcher")
  if(TALVO_CCACHE_PROGRAM)
    set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
                  CCACHE_NOHASHDIR=1 ${TALVO_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    message(STATUS "Compiling through ${TALVO_CCACHE_PROGRAM}")
  else()
    message(STATUS "ccache not found: compiling without it")
  endif()
endif()
