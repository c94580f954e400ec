# Runs the parser fuzz target for a fixed number of inputs over a scratch
# copy of its seed corpus (the fuzzer adds what it finds to the copy, never
# to the sources), with the keyword and operator dictionary.
# -DFUZZER=<binary> -DCORPUS=<seed dir> -DDICT=<file> -DSCRATCH=<work dir> -DRUNS=<n>
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus ${SCRATCH}/artifacts)
file(GLOB seeds ${CORPUS}/*)
file(COPY ${seeds} DESTINATION ${SCRATCH}/corpus)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -dict=${DICT} -timeout=10 -rss_limit_mb=2048
          -artifact_prefix=${SCRATCH}/artifacts/ ${SCRATCH}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz_parser failed (${rc}); the input is in ${SCRATCH}/artifacts")
endif()
