# scripts/bench --ratios on a saved run whose benchmarks use four time units,
# repetitions and an aggregate row: every ratio is taken in one unit, over
# the median of the repetitions, aggregates aside.
# cmake -DBENCH=<scripts/bench> -DDATA=<saved run> -P bench_ratios_test.cmake
execute_process(COMMAND ${BENCH} --ratios ${DATA} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/bench --ratios failed (${rc}): ${err}")
endif()
set(expected
    "load_10k_oprs/baseline 1\\.500 us 1\\.00"
    "load_10k_oprs/graph_loader 15\\.990 ms 10660\\.00"
    "copy/baseline 250\\.000 ns 1\\.00"
    "copy/slow 2\\.000 s 8000000\\.00"
    "add/baseline 20\\.000 ns 1\\.00"
    "add/neon 0\\.060 us 3\\.00"
    "orphan/variant 5\\.000 ms nan")
foreach(row IN LISTS expected)
  string(REPLACE " " ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 time)
  list(GET f 2 unit)
  list(GET f 3 ratio)
  if(NOT out MATCHES "(^|\n)${name} +${time} ${unit} +ratio +${ratio}\n")
    message(FATAL_ERROR "no line \"${name} ${time} ${unit} ratio ${ratio}\" in:\n${out}")
  endif()
endforeach()
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines n)
if(NOT n EQUAL 7)
  message(FATAL_ERROR "expected one line per benchmark (7), got:\n${out}")
endif()
