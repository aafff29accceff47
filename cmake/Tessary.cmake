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
  # A hung test still fails, but a heavy one is not cut short while the machine is busy.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "TESSARY_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# The libraries whose single copy the server program shares with the channel-mixer plug-ins it
# loads: the logger, the platform utilities, the transport with the channel factory, the wire
# types with the protobuf runtime, the descriptors and settings.
set(TESSARY_PLUGIN_SHARED_LIBRARIES logging utils messaging tsyprotobuf virtualdevicedatatypes)

# tessary_export_libraries(TARGET) makes an executable hand its copy of those libraries to the
# plug-ins it loads: every object of them is linked in (a plug-in may use what the program itself
# never calls) and exported, so that a plug-in resolves them from the program instead of carrying
# a second copy of the logger, the channel registrar or the generated types.
function(tessary_export_libraries target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set(archives)
  foreach(library ${TESSARY_PLUGIN_SHARED_LIBRARIES})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives $<TARGET_FILE:${library}>)
    endif()
  endforeach()
  # Options precede the libraries on the link line, so the whole archives come first and the
  # ordinary mentions of the same archives later add nothing.
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
  target_link_libraries(${target} PRIVATE ${TESSARY_PLUGIN_SHARED_LIBRARIES})
endfunction()

# tessary_add_mixer_plugin(NAME SOURCE file [DEFINITIONS ...] [DIRECTORY dir]) builds the
# channel-mixer plug-in library NAME.so into DIR (the server program's folder by default, the only
# place the server loads plug-ins from). It is compiled from the plug-in interface headers alone and
# links none of the server's libraries: it resolves them from the program that loads it.
function(tessary_add_mixer_plugin name)
  cmake_parse_arguments(ARG "" "SOURCE;DIRECTORY" "DEFINITIONS" ${ARGN})
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY ${TESSARY_PROGRAM_DIRECTORY})
  endif()
  add_library(${name} MODULE ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE mixerplugin)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  # The generated wire headers must exist before a plug-in includes them.
  add_dependencies(${name} tsyprotobuf)
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
endfunction()
