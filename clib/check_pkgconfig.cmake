# Builds the consumer program in SRC as a user would, with the C compiler CC
# (extra flags CFLAGS) and nothing but what pkg-config says about the
# library installed under PREFIX (its .pc file in PREFIX/PCDIR), then runs
# it in a scratch folder.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${PCDIR})
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${PCDIR})
function(pkg out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} kavrel3 OUTPUT_VARIABLE text ERROR_VARIABLE err
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

pkg(version --modversion)
pkg(flags --cflags --libs)
pkg(libdir --variable=libdir)
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "pkg-config reports version '${version}'")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CFLAGS}")

set(work ${PREFIX}/pkgconfig-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/data)
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${extra}
                        ${SRC}/capi_test.c -o ${work}/capi_test ${flags} -pthread
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling against the pkg-config flags failed: ${flags}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${work}/capi_test ${work}/data
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program built through pkg-config failed")
endif()
file(REMOVE_RECURSE ${work})
