# GoogleTest: the packaged library on a native build, built from its sources when
# cross-compiling (the packaged archives are for the build machine only).
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  endif()
  set(KESTRUNE_GTEST_LIBS gtest gmock gtest_main)
else()
  find_package(GTest REQUIRED)
  set(KESTRUNE_GTEST_LIBS GTest::gtest GTest::gmock GTest::gtest_main)
endif()
include(GoogleTest)

# kestrune_add_gtest(name SOURCES ... LIBS ... [ENV VAR=value ...] [LABELS label ...]
#                   [PROPERTIES test-property value ...] [PREFIX text])
# Cases are listed when CTest starts, except for executables with LABELS in
# a cross build: those are listed once they are built (under the emulator's
# default CPU), so that a CTest run may leave them out by label (-LE) even
# where they cannot start at all.  PREFIX goes before every case's CTest
# name (Suite.Case), so that one pattern selects a component's suites.
function(kestrune_add_gtest name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;ENV;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${KESTRUNE_GTEST_LIBS} Threads::Threads)
  set(props "")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  set(mode PRE_TEST)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
    if(CMAKE_CROSSCOMPILING)
      set(mode POST_BUILD)
    endif()
  endif()
  list(APPEND props ${T_PROPERTIES})
  if(props)
    set(props PROPERTIES ${props})
  endif()
  if(T_PREFIX)
    list(PREPEND props TEST_PREFIX ${T_PREFIX})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 120 ${props})
endfunction()
