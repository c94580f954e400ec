# Builds the consumer program in SRC as a user would, with the C compiler CC
# (extra flags CFLAGS) and nothing but what pkg-config says about the
# library installed under PREFIX (its .pc file in PREFIX/PCDIR), once against
# the shared library and once against the static archive, and runs both in
# scratch folders.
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
pkg(shared_flags --cflags --libs)
pkg(static_flags --static --cflags --libs)
pkg(libdir --variable=libdir)
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "pkg-config reports version '${version}'")
endif()
# A static link takes the archive by name and the private libraries it needs
# from the --static answer; any missing one fails the link.
string(REPLACE "-lkavrel3" "-l:libkavrel3.a" static_flags "${static_flags}")
separate_arguments(extra UNIX_COMMAND "${CFLAGS}")

set(work ${PREFIX}/pkgconfig-check)
file(REMOVE_RECURSE ${work})
foreach(kind shared static)
  separate_arguments(flags UNIX_COMMAND "${${kind}_flags}")
  file(MAKE_DIRECTORY ${work}/data-${kind})
  execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${extra}
                          ${SRC}/capi_test.c -o ${work}/capi_${kind} ${flags} -pthread
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling against the pkg-config flags failed (${kind}): ${flags}")
  endif()
  # Only the shared program is told where the library is.
  set(env)
  if(kind STREQUAL shared)
    set(env LD_LIBRARY_PATH=${libdir})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${work}/capi_${kind} ${work}/data-${kind}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the program built through pkg-config failed (${kind})")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
