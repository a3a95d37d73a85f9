# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model, for std::thread), running the test programs under Wine.
#
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# Libraries built for Windows (libpng, libjpeg) are looked for in
# /usr/x86_64-w64-mingw32 and in LSD_MINGW_PREFIX when it is set.  GoogleTest
# is compiled from Debian's sources (/usr/src/googletest) inside the build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(DEFINED ENV{LSD_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{LSD_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no MinGW runtime DLLs to copy next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs of the build (test discovery, ctest) run under Wine, whose 64-bit
# launcher lives in Wine's library folder.
find_program(LSD_WINE64 wine64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CMAKE_FIND_ROOT_PATH)
if(LSD_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LSD_WINE64})
endif()
# Tests are listed when ctest runs, not at every link: each listing starts
# Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# After the project's own project() call: GoogleTest for this target.
set(CMAKE_PROJECT_torvan_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64-gtest.cmake)
