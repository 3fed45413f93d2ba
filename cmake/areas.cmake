# vyn_area(PREFIX NAME [STATIC] [DEPS libs...] [TEST_LIBS libs...] [THREAD_TESTS regex])
# One library ${PREFIX}_${NAME} (of type VYN_AREA_LIBRARY_TYPE) from
# src/${NAME}/*.cpp of the calling folder, public headers in its include/, and one test binary per
# test/${NAME}/*_test.cpp (with test/support/*.cpp). Tests whose file stem
# matches THREAD_TESTS are labelled "threads" for the ThreadSanitizer lane.
# The library is appended to the global property ${PREFIX}_AREAS.
# The test presets build the areas as shared libraries: hundreds of test
# binaries each linking the engine statically would take tens of gigabytes.
# STATIC keeps an area static whatever the type: its objects must land in
# each binary or library that links it.
include_guard(GLOBAL)

function(vyn_area prefix name)
  cmake_parse_arguments(A "STATIC" "THREAD_TESTS" "DEPS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/src/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(lib ${prefix}_${name})
  set(type ${VYN_AREA_LIBRARY_TYPE})
  if(A_STATIC)
    set(type STATIC)
  endif()
  add_library(${lib} ${type} ${srcs})
  target_include_directories(${lib} PUBLIC ${dir}/include)
  target_link_libraries(${lib} PUBLIC ${A_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ${prefix}_AREAS ${lib})
  if(NOT VYN_BUILD_TESTS)
    return()
  endif()
  string(REGEX REPLACE "^vyn_" "" test_prefix ${prefix})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test/${name}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/test/support/*.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(test ${test_prefix}_${stem})
    vyn_add_test(${test} SOURCES ${t} ${support} LIBS ${lib} ${A_TEST_LIBS})
    target_include_directories(${test} PRIVATE ${dir}/test)
    if(A_THREAD_TESTS AND stem MATCHES "${A_THREAD_TESTS}")
      vyn_label_test(${test} threads)
    endif()
  endforeach()
endfunction()

# An INTERFACE library ${prefix} made of every area added so far.
function(vyn_area_group prefix)
  get_property(areas GLOBAL PROPERTY ${prefix}_AREAS)
  add_library(${prefix} INTERFACE)
  target_link_libraries(${prefix} INTERFACE ${areas})
endfunction()
