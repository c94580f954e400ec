// Out-of-memory harness for unit tests: runs a piece of work once per
// allocation it makes, with the fault injector failing that allocation, and
// checks that every run ends cleanly and gives back all the memory it took.
#ifndef KAVREL_TESTS_OOM_HARNESS_H
#define KAVREL_TESTS_OOM_HARNESS_H

#include <functional>

// What the harness saw, for tests that want to pin more than "it was clean".
struct OomReport {
  int runs = 0;           // calls of the work, both passes together
  int nomemRuns = 0;      // runs that reported KAVREL_NOMEM
  int recoveredRuns = 0;  // runs that met an injected failure and still reported KAVREL_OK
  int allocations = 0;    // allocations of one undisturbed run (the length of a pass)
};

// Runs work in two passes. In the first, run N fails only the N-th allocation
// (counting from 0); in the second, the N-th and every later one. A pass ends
// with the first run in which no failure was injected, which must report
// KAVREL_OK. Every run must report KAVREL_OK or KAVREL_NOMEM and leave
// kavrel3_memory_used() where it was before the run; violations are reported
// as GoogleTest failures naming the pass and the run. The fault injector is
// disarmed between runs and when the harness returns.
//
// work performs the whole operation, including its clean-up (close what it
// opened), and returns its result code. It may use GoogleTest's EXPECT_*
// macros. REQUIRES: nothing else allocates through the engine meanwhile.
OomReport kavrelRunWithOom(const std::function<int()> &work);

#endif
