# Installs the build BUILD under a scratch prefix PREFIX and checks that a
# fresh tclsh (TCLSH), told only about the package folder's parent, finds
# and loads both package names from there. ENV: extra environment (the
# sanitizer runtimes) for tclsh; VERSION: the package version.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(WRITE ${PREFIX}/probe.tcl [=[
puts [list [package require kavrel3] [package require kavrel] [lindex [info loaded] 0 0]]
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env TCLLIBPATH=${PREFIX}/${PKGDIR} ${ENV}
                        ${TCLSH} ${PREFIX}/probe.tcl
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(want "${VERSION} ${VERSION} ${PREFIX}/${PKGDIR}/kavrel${VERSION}/libkavrel3.so")
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "installed package not found:\n  got: ${out}\n  want: ${want}\n${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
