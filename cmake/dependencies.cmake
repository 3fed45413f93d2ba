# Outside libraries, all from Debian packages. The arm64 cpuinfo comes without
# its -dev package (it clashes with the amd64 one), so it is linked by path.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  set(VYN_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                  OUTPUT_VARIABLE VYN_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

find_library(VYN_CPUINFO_LIB NAMES cpuinfo libcpuinfo.so.0
             PATHS /usr/lib/${VYN_MULTIARCH} NO_DEFAULT_PATH REQUIRED)
add_library(vyn::cpuinfo UNKNOWN IMPORTED)
set_target_properties(vyn::cpuinfo PROPERTIES IMPORTED_LOCATION "${VYN_CPUINFO_LIB}")

find_library(VYN_XXHASH_LIB NAMES xxhash PATHS /usr/lib/${VYN_MULTIARCH} NO_DEFAULT_PATH REQUIRED)
add_library(vyn::xxhash UNKNOWN IMPORTED)
set_target_properties(vyn::xxhash PROPERTIES IMPORTED_LOCATION "${VYN_XXHASH_LIB}")

# Debian's core and imgproc -dev packages carry no CMake config; the libraries
# are taken by path.
set(OpenCV_INCLUDE_DIRS /usr/include/opencv4)
set(OpenCV_LIBS)
foreach(m core imgproc)
  find_library(VYN_OPENCV_${m}_LIB NAMES opencv_${m} PATHS /usr/lib/${VYN_MULTIARCH} NO_DEFAULT_PATH REQUIRED)
  add_library(vyn::opencv_${m} UNKNOWN IMPORTED)
  set_target_properties(vyn::opencv_${m} PROPERTIES IMPORTED_LOCATION "${VYN_OPENCV_${m}_LIB}"
                        INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}")
  list(APPEND OpenCV_LIBS vyn::opencv_${m})
endforeach()
