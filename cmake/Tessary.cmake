include(GoogleTest)

# tessary_add_library(NAME DIR) builds every source/*.cpp of DIR into a static library
# with DIR/include as its public include directory. New files are picked up without
# editing the list (CONFIGURE_DEPENDS re-globs on each build).
function(tessary_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/source/*.cpp)
  if(NOT sources)
    # A folder with headers only (or none yet) still gives its dependents the include path.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/source)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessary_add_tests(NAME DEPS ...) builds every tests/*.cpp of the current folder into one
# GoogleTest executable and registers each test case with CTest.
function(tessary_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120
                       ENVIRONMENT "TESSARY_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
