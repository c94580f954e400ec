# Configures the project in SRC into a scratch folder WORK as if Google
# Benchmark were not installed: the configure step must succeed, say in one
# line that the benchmarks are skipped, and leave everything else in place.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${WORK} -DKAVREL_BENCH=ON
                        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
                        -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring without Google Benchmark failed:\n${err}")
endif()
string(REGEX MATCHALL "[^\n]*skipped[^\n]*" lines "${err}")
if(NOT lines STREQUAL "Google Benchmark not found: the benchmarks under bench/ are skipped")
  message(FATAL_ERROR "want one line saying the benchmarks are skipped, got: ${lines}\n${err}")
endif()
if(EXISTS ${WORK}/bench)
  message(FATAL_ERROR "the benchmarks were configured without Google Benchmark")
endif()
foreach(dir tcl clib tests)
  if(NOT EXISTS ${WORK}/${dir}/Makefile AND NOT EXISTS ${WORK}/${dir}/cmake_install.cmake)
    message(FATAL_ERROR "${dir}/ was not configured without Google Benchmark")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
