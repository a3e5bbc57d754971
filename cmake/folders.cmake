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

function(vud_add_folder_tests folder)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*.cpp)
  if(_tests)
    vud_folder_name(${folder} _name)
    add_executable(test_${_name} ${_tests})
    target_link_libraries(test_${_name} PRIVATE vudclient vud_testpeer GTest::gtest GTest::gmock GTest::gtest_main)
    # No path of the checkout in the flags (the compiler cache is shared by
    # every checkout): the tests learn the trees from the environment ctest
    # sets, through testing/build_paths.h.
    add_dependencies(test_${_name} vud_catalog)
    gtest_discover_tests(test_${_name}
      PROPERTIES LABELS ${_name}
      ENVIRONMENT "VUD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VUD_BUILD_DIR=${CMAKE_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
