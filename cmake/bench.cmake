# Benchmarks (Google Benchmark) are built only when VYN_BUILD_BENCH is on, on
# the host; CI never builds or runs them. scripts/bench drives them.
include_guard(GLOBAL)
option(VYN_BUILD_BENCH "Build the benchmarks" OFF)
if(VYN_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()

# vyn_add_bench(NAME SOURCES ... LIBS ...): one benchmark binary. Name each
# benchmark "<case>/<variant>" and give every case one "<case>/baseline"
# (cblas_sgemm on one thread, single-threaded OpenCV, memcpy, a plain loop):
# scripts/bench prints each variant's time as a ratio to it.
function(vyn_add_bench name)
  if(NOT VYN_BUILD_BENCH OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VYN_BENCHES ${name})
  get_property(all GLOBAL PROPERTY VYN_BENCHES)
  list(JOIN all "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/benches.txt "${text}\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench_paths/${name} CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()

# The ratios scripts/bench prints, checked on a saved run with mixed time
# units (host lane; needs bash and /usr/bin/python3, as the script does).
if(VYN_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME scripts_bench_ratios_test
           COMMAND ${CMAKE_COMMAND} -DBENCH=${CMAKE_SOURCE_DIR}/scripts/bench
                   -DDATA=${CMAKE_SOURCE_DIR}/cmake/test/bench_mixed_units.json
                   -P ${CMAKE_SOURCE_DIR}/cmake/test/bench_ratios_test.cmake)
  add_test(NAME scripts_bench_run_test
           COMMAND ${CMAKE_COMMAND} -DBENCH=${CMAKE_SOURCE_DIR}/scripts/bench
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/bench_run_test
                   -P ${CMAKE_SOURCE_DIR}/cmake/test/bench_run_test.cmake)
endif()
