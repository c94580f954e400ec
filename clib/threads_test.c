/*
** Threads on the shared library: two threads with their own connections on
** one file, two threads sharing one connection, and two threads changing the
** process-wide OS-interface registry while they open through it. Run as
** `clib_threads DIR` with DIR a scratch folder (made if missing); the sanitizer build runs it
** instrumented.
*/
#define _POSIX_C_SOURCE 200809L
#include <kavrel3.h>

#include "consumer/check.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRounds = 200 };

static char path[600];

/* Each thread opens its own connections on one shared file, again and again. */
static void *ownConnection(void *arg) {
  int i;
  (void)arg;
  for (i = 0; i < kRounds; i++) {
    kavrel3 *db = NULL;
    int lock = -1;
    char *z;
    unsigned char noise[8];
    CHECK(kavrel3_open(path, &db) == KAVREL_OK);
    CHECK(kavrel3_busy_timeout(db, 50) == KAVREL_OK);
    kavrel3_limit(db, KAVREL_LIMIT_LENGTH, 1000 + i);
    CHECK(kavrel3_limit(db, KAVREL_LIMIT_LENGTH, -1) == 1000 + i);
    CHECK(kavrel3_file_control(db, NULL, KAVREL_FCNTL_LOCKSTATE, &lock) == KAVREL_OK);
    CHECK(lock == KAVREL_LOCK_NONE);
    z = kavrel3_mprintf("%s round %d", kavrel3_errmsg(db), i);
    CHECK(z != NULL && strncmp(z, "not an error round ", 19) == 0);
    kavrel3_free(z);
    kavrel3_randomness((int)sizeof noise, noise);
    CHECK(kavrel3_close(db) == KAVREL_OK);
  }
  return NULL;
}

static int commitHook(void *arg) {
  (void)arg;
  return 0;
}

static int progress(void *arg) {
  (void)arg;
  return 0;
}

static void trace(void *arg, const char *sql) {
  (void)arg;
  (void)sql;
}

/* Two threads call into one connection at once; its mutex serialises them. */
static void *sharedConnection(void *arg) {
  kavrel3 *db = (kavrel3 *)arg;
  int i;
  for (i = 0; i < kRounds * 10; i++) {
    int lock = -1, v;
    void *prior;
    v = kavrel3_limit(db, KAVREL_LIMIT_COLUMN, 1 + i % 100);
    CHECK(v >= 1 && v <= 2000);
    CHECK(kavrel3_busy_timeout(db, 1 + i % 7) == KAVREL_OK);
    CHECK(kavrel3_extended_result_codes(db, i & 1) == KAVREL_OK);
    prior = kavrel3_commit_hook(db, commitHook, db);
    CHECK(prior == NULL || prior == db);
    prior = kavrel3_trace(db, trace, db);
    CHECK(prior == NULL || prior == db);
    kavrel3_progress_handler(db, i % 3, progress, db);
    CHECK(kavrel3_file_control(db, NULL, KAVREL_FCNTL_LOCKSTATE, &lock) == KAVREL_OK);
    CHECK_TEXT(kavrel3_errmsg(db), "not an error");
  }
  return NULL;
}

/* Each thread registers an OS interface of its own under its own name,
** opens the shared file through it, and takes it out again, while the other
** does the same: the registry is one list for the whole process. */
static void *ownRegistry(void *arg) {
  kavrel3_vfs vfs = *kavrel3_vfs_find(NULL);
  char name[32];
  int i;
  snprintf(name, sizeof name, "thread-%d", *(int *)arg);
  vfs.name = name;
  vfs.next = NULL;
  for (i = 0; i < kRounds; i++) {
    kavrel3 *db = NULL;
    CHECK(kavrel3_vfs_register(&vfs, 0) == KAVREL_OK);
    CHECK(kavrel3_vfs_find(name) == &vfs);
    CHECK(kavrel3_open_v2(path, &db, KAVREL_OPEN_READWRITE, name) == KAVREL_OK);
    CHECK(kavrel3_close(db) == KAVREL_OK);
    CHECK(kavrel3_vfs_unregister(&vfs) == KAVREL_OK);
    CHECK(kavrel3_vfs_find(name) == NULL);
  }
  return NULL;
}

static void runTwo(void *(*body)(void *), void *arg0, void *arg1) {
  pthread_t t[2];
  void *args[2];
  int i;
  args[0] = arg0;
  args[1] = arg1;
  for (i = 0; i < 2; i++) CHECK(pthread_create(&t[i], NULL, body, args[i]) == 0);
  for (i = 0; i < 2; i++) pthread_join(t[i], NULL);
}

int main(int argc, char **argv) {
  kavrel3 *db = NULL;
  int ids[2] = {1, 2};
  kavrel3_int64 baseline;
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  mkdir(argv[1], 0777);
  snprintf(path, sizeof path, "%s/shared.db", argv[1]);
  unlink(path);
  baseline = kavrel3_memory_used();

  runTwo(ownConnection, NULL, NULL);

  CHECK(kavrel3_open(path, &db) == KAVREL_OK);
  runTwo(sharedConnection, db, db);
  CHECK(kavrel3_close(db) == KAVREL_OK);

  runTwo(ownRegistry, &ids[0], &ids[1]);
  CHECK(kavrel3_vfs_find(NULL) != NULL);

  /* Every connection and string was given back. */
  CHECK(kavrel3_memory_used() == baseline);
  return checkSummary("clib_threads");
}
