# Part of toolchain-mingw64.cmake, run right after the project() call:
# GoogleTest built from Debian's sources for Windows, made visible to
# find_package(GTest) through a small package file in the build tree.
if(TARGET gtest OR NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  return()
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# gtest_disable_pthreads: the posix MinGW has pthreads; keep them.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  # the googletest sources carry their own warnings
  target_compile_options(${t} PRIVATE -w)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/gtest-package/GTestConfig.cmake [=[
foreach(t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()
set(GTest_FOUND TRUE)
]=])
set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-package CACHE PATH "GoogleTest built in this tree" FORCE)
