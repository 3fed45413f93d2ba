# GoogleTest is built from the Debian source package so that the cross lane
# gets it for its own architecture.
include_guard(GLOBAL)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# vyn_add_test(NAME SOURCES ... LIBS ...): one test binary, one CTest entry.
function(vyn_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set(names ${name})
  # Under emulation every test runs a second time on a processor without the
  # optional features (dot product and the like), so both kernel choices run.
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    add_test(NAME ${name}_a53 COMMAND qemu-aarch64 -cpu cortex-a53 $<TARGET_FILE:${name}>)
    list(APPEND names ${name}_a53)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${names} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Adds a label to a test made by vyn_add_test, and to its second run.
function(vyn_label_test name label)
  set_property(TEST ${name} APPEND PROPERTY LABELS ${label})
  if(TEST ${name}_a53)
    set_property(TEST ${name}_a53 APPEND PROPERTY LABELS ${label})
  endif()
endfunction()
