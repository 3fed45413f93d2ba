# scripts/bench --run over a tree of stand-in benchmarks: one crashes after
# writing part of its figures, one is missing, one reports an error in its
# figures and exits 0, one writes figures that do not parse, one exits 3
# after good figures, the last works. Every one is tried, the figures of
# the crash, of the non-zero exit and of the working one still show, the
# errored case shows its message instead of a time, every failure is named
# and the exit status is 1.
# The whole script parses: bash reads it as it runs, so a fault in the part
# after the runs would only show once every benchmark has run.
# cmake -DBENCH=<scripts/bench> -DWORK=<scratch folder> -P bench_run_test.cmake
execute_process(COMMAND bash -n ${BENCH} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/bench does not parse:\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bench_paths)
file(WRITE ${WORK}/benches.txt "crashes\nmissing\nerrs\nbadjson\nexits3\nworks\n")
foreach(kind crashes errs badjson exits3 works)
  # a benchmark binary: writes one case's figures to --benchmark_out
  set(script "#!/bin/sh\nfor a in \"$@\"; do case $a in --benchmark_out=*) out=\${a#--benchmark_out=};; esac; done\n")
  string(APPEND script "printf '{\"benchmarks\": [{\"name\": \"${kind}/baseline\", \"real_time\": 10, \"time_unit\": \"ns\"},' > \"$out\"\n")
  if(kind STREQUAL "errs")
    string(APPEND script "printf '{\"name\": \"${kind}/fast\", \"error_occurred\": true, \"error_message\": \"no region\", \"real_time\": 0, \"time_unit\": \"ns\"}]}' >> \"$out\"\n")
  elseif(kind STREQUAL "badjson")
    string(APPEND script "printf '{\"name\": \"${kind}/fast\", \"real_' >> \"$out\"\n")
  else()
    string(APPEND script "printf '{\"name\": \"${kind}/fast\", \"real_time\": 5, \"time_unit\": \"ns\"}]}' >> \"$out\"\n")
  endif()
  if(kind STREQUAL "crashes")
    string(APPEND script "kill -SEGV $$\n")
  elseif(kind STREQUAL "exits3")
    string(APPEND script "exit 3\n")
  endif()
  file(WRITE ${WORK}/${kind}.sh "${script}")
  file(CHMOD ${WORK}/${kind}.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${WORK}/bench_paths/${kind} "${WORK}/${kind}.sh\n")
endforeach()
file(WRITE ${WORK}/bench_paths/missing "${WORK}/missing.sh\n")
execute_process(COMMAND ${BENCH} --run ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "scripts/bench --run answered ${rc}, expected 1:\n${out}\n${err}")
endif()
foreach(row "crashes/fast +5\\.000 ns +ratio +0\\.50" "exits3/fast +5\\.000 ns +ratio +0\\.50"
            "works/fast +5\\.000 ns +ratio +0\\.50" "errs/fast +error: no region")
  if(NOT out MATCHES "(^|\n)${row}\n")
    message(FATAL_ERROR "no line matching \"${row}\" in:\n${out}\n${err}")
  endif()
endforeach()
if(out MATCHES "errs/fast +[0-9]")
  message(FATAL_ERROR "the errored case shows a time:\n${out}")
endif()
if(NOT err MATCHES "failed benchmarks: crashes missing errs badjson exits3\n")
  message(FATAL_ERROR "the failures are not named:\n${err}")
endif()
