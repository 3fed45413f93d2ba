# GoogleTest is built from the Debian source package so that the cross lane
# gets it for its own architecture.
include_guard(GLOBAL)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# vyn_add_test(NAME SOURCES ... LIBS ...): one test binary, one CTest entry.
# SPLIT part=filter ...: one entry NAME_part per gtest filter instead, for a
# binary too slow to stay well inside one time-out.
function(vyn_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(names)
  if(NOT T_SPLIT)
    set(T_SPLIT "=")  # one entry, the whole binary
  endif()
  foreach(part ${T_SPLIT})
    string(FIND "${part}" "=" eq)
    string(SUBSTRING "${part}" 0 ${eq} suffix)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${part}" ${from} -1 filter)
    set(entry ${name})
    set(args)
    if(suffix)
      set(entry ${name}_${suffix})
      set(args --gtest_filter=${filter})
    endif()
    add_test(NAME ${entry} COMMAND ${name} ${args})
    list(APPEND names ${entry})
    # Under emulation every test runs a second time on a processor without
    # the optional features (dot product and the like), so both kernel
    # choices run.
    if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      add_test(NAME ${entry}_a53 COMMAND qemu-aarch64 -cpu cortex-a53 $<TARGET_FILE:${name}> ${args})
      list(APPEND names ${entry}_a53)
    endif()
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${names} PROPERTIES LABELS "${T_LABELS}")
  endif()
  set_property(GLOBAL PROPERTY vyn_test_entries_${name} ${names})
endfunction()

# Adds a label to every entry of a test made by vyn_add_test.
function(vyn_label_test name label)
  get_property(names GLOBAL PROPERTY vyn_test_entries_${name})
  set_property(TEST ${names} APPEND PROPERTY LABELS ${label})
endfunction()
