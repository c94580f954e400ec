// Out-of-memory harness for unit tests: runs a piece of work once per
// allocation it makes, with the fault injector failing that allocation.
#ifndef KAVREL_TESTS_OOM_HARNESS_H
#define KAVREL_TESTS_OOM_HARNESS_H
#endif
