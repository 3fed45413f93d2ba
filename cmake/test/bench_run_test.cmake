# scripts/bench --run over a tree of three stand-in benchmarks: the first
# crashes after writing part of its figures, the second is missing, the
# third works. Every one is tried, the crash's figures and the third's still
# show, both failures are named and the exit status is 1.
# cmake -DBENCH=<scripts/bench> -DWORK=<scratch folder> -P bench_run_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bench_paths)
file(WRITE ${WORK}/benches.txt "crashes\nmissing\nworks\n")
foreach(kind crashes works)
  # a benchmark binary: writes one case's figures to --benchmark_out
  set(script "#!/bin/sh\nfor a in \"$@\"; do case $a in --benchmark_out=*) out=\${a#--benchmark_out=};; esac; done\n")
  string(APPEND script "printf '{\"benchmarks\": [{\"name\": \"${kind}/baseline\", \"real_time\": 10, \"time_unit\": \"ns\"},' > \"$out\"\n")
  string(APPEND script "printf '{\"name\": \"${kind}/fast\", \"real_time\": 5, \"time_unit\": \"ns\"}]}' >> \"$out\"\n")
  if(kind STREQUAL "crashes")
    string(APPEND script "kill -SEGV $$\n")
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
foreach(row "crashes/fast +5\\.000 ns +ratio +0\\.50" "works/fast +5\\.000 ns +ratio +0\\.50")
  if(NOT out MATCHES "(^|\n)${row}\n")
    message(FATAL_ERROR "no line matching \"${row}\" in:\n${out}\n${err}")
  endif()
endforeach()
if(NOT err MATCHES "failed benchmarks: crashes missing\n")
  message(FATAL_ERROR "the failures are not named:\n${err}")
endif()
