# One OBJECT library per source folder, one GoogleTest executable per folder.

function(vud_folder_name folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

macro(vud_add_folder folder)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  if(_srcs)
    vud_folder_name(${folder} _name)
    add_library(vud_${_name} OBJECT ${_srcs})
    target_include_directories(vud_${_name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    list(APPEND VUD_OBJECT_LIBS vud_${_name})
  endif()
endmacro()

# Most of the build's time goes into the test sources, and most of theirs
# into optimising them and into the test framework's headers.  The test
# programs' own code is compiled for a quick build rather than for speed
# (-Og; the library keeps the build type's optimisation).  VUD_TEST_PCH
# precompiles the framework's headers once for all test programs, which
# makes a build without the compiler cache faster still, but the compiler
# writes a different precompiled header in each build tree, so the cache
# would then serve no test object to another checkout: it is off.
set(VUD_TEST_CXX_FLAGS "-Og" CACHE STRING
    "Compile flags of the test programs' sources, after the build type's")
option(VUD_TEST_PCH "Precompile the test framework's headers (defeats the shared cache)" OFF)

function(vud_test_common target)
  target_link_libraries(${target} PRIVATE vudclient vud_testpeer vud_dmapi_hooks GTest::gtest GTest::gmock)
  if(VUD_TEST_PCH AND VUD_TEST_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VUD_TEST_CCACHE}")
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    separate_arguments(_flags UNIX_COMMAND "${VUD_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${_flags})
  endif()
endfunction()

# One target owns the precompiled header; every test program, compiled with
# the same flags, reuses it.  The owner is a program (never run) so that its
# code is position-independent the way a program's is.
macro(vud_test_pch_owner)
  if(VUD_TEST_PCH AND NOT TARGET vud_test_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/vud_test_pch.cpp
         CONTENT "// The owner of the tests' precompiled header.\nint main() { return 0; }\n")
    add_executable(vud_test_pch ${CMAKE_BINARY_DIR}/generated/vud_test_pch.cpp)
    vud_test_common(vud_test_pch)
    target_precompile_headers(vud_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endmacro()

function(vud_add_folder_tests folder)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*.cpp)
  if(_tests)
    vud_folder_name(${folder} _name)
    add_executable(test_${_name} ${_tests})
    vud_test_common(test_${_name})
    target_link_libraries(test_${_name} PRIVATE GTest::gtest_main)
    vud_test_pch_owner()
    if(VUD_TEST_PCH)
      target_precompile_headers(test_${_name} REUSE_FROM vud_test_pch)
    endif()
    # No path of the checkout in the flags (the compiler cache is shared by
    # every checkout): the tests learn the trees from the environment ctest
    # sets, through testing/build_paths.h.
    add_dependencies(test_${_name} vud_catalog)
    gtest_discover_tests(test_${_name}
      PROPERTIES LABELS ${_name}
      # One variable per property: the discovery writes a list-valued
      # property as separate arguments, which set_tests_properties would
      # read as property names.
      ENVIRONMENT "VUD_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "VUD_BUILD_DIR=set:${CMAKE_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
