include_guard(GLOBAL)
# vyn_subdirs(a b c): adds each listed subfolder that has a CMakeLists.txt, in
# the listed order (later ones may link earlier ones).
macro(vyn_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
