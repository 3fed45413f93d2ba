# Compile options shared by every target of the tree.
add_compile_options(-Wall -Wextra)
if(VYN_WERROR)
  add_compile_options(-Werror)
endif()
# Compressed debug sections: the lanes' trees are mostly debug info.
add_compile_options(-gz)
add_link_options(-gz)
# Kernels must not get fused multiply-adds the source did not ask for.
add_compile_options(-ffp-contract=off)

if(VYN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VYN_SANITIZE STREQUAL "thread")
  # GCC 12 reports false array-bounds hits inside std::sort under TSan.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-error=array-bounds)
  add_link_options(-fsanitize=thread)
elseif(NOT VYN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown VYN_SANITIZE value: ${VYN_SANITIZE}")
endif()

# Instruments every library for libFuzzer; fuzz executables link -fsanitize=fuzzer.
option(VYN_LIBFUZZER "Build the libFuzzer executables (clang only)" OFF)
if(VYN_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VYN_LIBFUZZER needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)

# ccache, when installed: the cache lives outside the tree and paths are taken
# relative to the tree's root, so a clean clone in another folder hits it.
find_program(VYN_CCACHE ccache)
option(VYN_USE_CCACHE "Compile through ccache when it is installed" ON)
if(VYN_CCACHE AND VYN_USE_CCACHE)
  set(vyn_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1)
  if(NOT DEFINED ENV{CCACHE_MAXSIZE})
    list(APPEND vyn_launcher CCACHE_MAXSIZE=25G)
  endif()
  list(APPEND vyn_launcher ${VYN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${vyn_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${vyn_launcher})
endif()
