/*
** Checks for the C programs that use the library as an application would:
** each failed check is printed with its line, and the program's exit status
** comes from the count. Safe to call from several threads at once.
*/
#ifndef KAVREL_CLIB_CHECK_H
#define KAVREL_CLIB_CHECK_H

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static int nCheck;
static int nFail;
static pthread_mutex_t checkMutex = PTHREAD_MUTEX_INITIALIZER;

static void check(int ok, const char *what, const char *file, int line) {
  pthread_mutex_lock(&checkMutex);
  nCheck++;
  if (!ok) {
    nFail++;
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  }
  pthread_mutex_unlock(&checkMutex);
}
#define CHECK(cond) check((cond) != 0, #cond, __FILE__, __LINE__)

static void checkText(const char *got, const char *want, const char *what, const char *file, int line) {
  int ok = got && strcmp(got, want) == 0;
  if (!ok) fprintf(stderr, "%s:%d: %s: got [%s], want [%s]\n", file, line, what, got ? got : "(null)", want);
  check(ok, what, file, line);
}
#define CHECK_TEXT(got, want) checkText((got), (want), #got, __FILE__, __LINE__)

/* The exit status of a program whose checks are done. */
static int checkSummary(const char *program) {
  printf("%s: %d checks, %d failed\n", program, nCheck, nFail);
  return nFail ? 1 : 0;
}

#endif /* KAVREL_CLIB_CHECK_H */
