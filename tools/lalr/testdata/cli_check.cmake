# Runs kavrel_lalr on a grammar it must refuse and checks the command-line
# contract: non-zero exit, "file:line: message" on standard error, the report
# written, and no parser left behind (not even a stale one).
# Inputs: TOOL, GRAMMAR, OUTDIR, EXPECT (a regular expression).
file(MAKE_DIRECTORY ${OUTDIR})
file(WRITE ${OUTDIR}/bad.cpp "stale")
file(WRITE ${OUTDIR}/bad.h "stale")
execute_process(COMMAND ${TOOL} ${GRAMMAR} ${OUTDIR}/bad.cpp ${OUTDIR}/bad.h ${OUTDIR}/bad.out
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "kavrel_lalr accepted ${GRAMMAR}")
endif()
if(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "unexpected messages:\n${err}")
endif()
if(EXISTS ${OUTDIR}/bad.cpp OR EXISTS ${OUTDIR}/bad.h)
  message(FATAL_ERROR "a parser was left behind")
endif()
if(NOT EXISTS ${OUTDIR}/bad.out)
  message(FATAL_ERROR "no report was written")
endif()
