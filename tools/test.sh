#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build in build/, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/;
# last, the fuzz targets for a fixed budget in build-fuzz/. On a Debian
# machine it first installs the packages all this needs that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh test
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DKAVREL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

cmake -S . -B build-asan -DKAVREL_SANITIZE=ON -DKAVREL_WERROR=ON -DKAVREL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
# tclsh itself is not instrumented, so the sanitizer runtime is preloaded for
# the Tcl scripts; any report aborts the process and fails the test.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 1800)

# The fuzz targets need clang's libFuzzer; they run for a fixed budget over
# their seed corpora, and any crash, hang or sanitizer report fails.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKAVREL_FUZZ=ON -DKAVREL_BENCH=OFF \
  -DKAVREL_FUZZ_SECONDS="${KAVREL_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_btree fuzz_btree_write fuzz_journal fuzz_parser fuzz_schema
(cd build-fuzz && ctest -L fuzz --output-on-failure)
echo "all tests passed (optimised, sanitizer and fuzz builds)"
