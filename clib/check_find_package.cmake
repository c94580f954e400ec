# Configures the consumer project in SRC against the library installed under
# PREFIX through find_package, with the compilers CC and CXX (extra flags
# CFLAGS), builds it and runs its programs in scratch folders.
set(work ${PREFIX}/find_package-check)
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${work} -DCMAKE_PREFIX_PATH=${PREFIX}
                        -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
                        "-DCMAKE_C_FLAGS=${CFLAGS}" "-DCMAKE_CXX_FLAGS=${CFLAGS}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the consumer project failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer project failed")
endif()
foreach(prog capi_shared capi_static capi_cxx)
  file(MAKE_DIRECTORY ${work}/data-${prog})
  execute_process(COMMAND ${work}/${prog} ${work}/data-${prog} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${prog} failed")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
