/*
** An application of the installed library: it sees only the public header
** and links only what pkg-config or the CMake package names. Run as
** `capi_test DIR` with DIR a scratch folder; prints each failed check and
** exits non-zero if any failed.
*/
#define _POSIX_C_SOURCE 200809L
#include <kavrel3.h>

#include "check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The scratch folder from the command line, set once by main before any test runs; pathIn reads it
   to build each database path. */
static char dir[512];

/* Joins dir and name. The callers' 600-byte buffers hold the longest case: 511 bytes of dir, the
   slash, 19 bytes of "no/such/folder/x.db" and the terminator make 532. */
static void pathIn(char *buf, size_t n, const char *name) { snprintf(buf, n, "%s/%s", dir, name); }

static int fileExists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Compares what the linked library reports at run time with the constants compiled in from the
   header, so a header and library from different builds show up here first. */
static void testVersion(void) {
  CHECK_TEXT(kavrel3_libversion(), KAVREL_VERSION);
  CHECK(kavrel3_libversion_number() == KAVREL_VERSION_NUMBER);
  CHECK(kavrel3_threadsafe() == 1);
}

static void testConnection(void) {
  char path[600];
  kavrel3 *db = NULL;
  /* -1 is a value the call must overwrite: if the lock state were never written, the
     KAVREL_LOCK_NONE check below would have nothing true to report. */
  int lock = -1;
  pathIn(path, sizeof path, "one.db");
  /* A file left by an earlier run would make the fileExists check below pass even if open had
     created nothing. */
  unlink(path);

  CHECK(kavrel3_open(path, &db) == KAVREL_OK);
  CHECK(db != NULL);
  CHECK(fileExists(path));
  CHECK(kavrel3_errcode(db) == KAVREL_OK);
  CHECK_TEXT(kavrel3_errmsg(db), "not an error");
  CHECK(kavrel3_get_autocommit(db) == 1);
  CHECK(kavrel3_changes(db) == 0 && kavrel3_total_changes(db) == 0);
  CHECK(kavrel3_last_insert_rowid(db) == 0);
  CHECK(kavrel3_extended_result_codes(db, 1) == KAVREL_OK);
  CHECK(kavrel3_busy_timeout(db, 100) == KAVREL_OK);
  /* The file is open but unlocked between calls. */
  CHECK(kavrel3_file_control(db, NULL, KAVREL_FCNTL_LOCKSTATE, &lock) == KAVREL_OK);
  CHECK(lock == KAVREL_LOCK_NONE);
  CHECK(kavrel3_file_control(db, "main", KAVREL_FCNTL_LOCKSTATE, &lock) == KAVREL_OK);
  CHECK(kavrel3_file_control(db, "nosuch", KAVREL_FCNTL_LOCKSTATE, &lock) == KAVREL_ERROR);
  CHECK(kavrel3_close(db) == KAVREL_OK);
  /* Closing a null connection is a harmless success, so callers can close without testing first. */
  CHECK(kavrel3_close(NULL) == KAVREL_OK);

  /* A second connection opens the file the first one created. */
  db = NULL;
  CHECK(kavrel3_open_v2(path, &db, KAVREL_OPEN_READONLY, NULL) == KAVREL_OK);
  CHECK(kavrel3_close(db) == KAVREL_OK);
}

static void testOpenErrors(void) {
  char path[600];
  kavrel3 *db = NULL;
  pathIn(path, sizeof path, "two.db");

  /* A failed open hands back a connection whose message can be read. */
  CHECK(kavrel3_open_v2(path, &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, "nosuch") == KAVREL_ERROR);
  CHECK(db != NULL);
  CHECK(kavrel3_errcode(db) == KAVREL_ERROR);
  CHECK_TEXT(kavrel3_errmsg(db), "no such vfs: nosuch");
  /* A connection from a failed open still has to be closed; without this, main's final memory
     comparison would fail. */
  CHECK(kavrel3_close(db) == KAVREL_OK);

  db = NULL;
  pathIn(path, sizeof path, "no/such/folder/x.db");
  CHECK(kavrel3_open(path, &db) == KAVREL_CANTOPEN);
  CHECK(kavrel3_errcode(db) == KAVREL_CANTOPEN);
  CHECK_TEXT(kavrel3_errmsg(db), "unable to open database file");
  CHECK(kavrel3_close(db) == KAVREL_OK);

  /* No connection at all reads as out of memory. */
  CHECK(kavrel3_errcode(NULL) == KAVREL_NOMEM);
  CHECK_TEXT(kavrel3_errmsg(NULL), "out of memory");
}

/* All rows run in order on one connection, so each starts from the limit the previous one left.
   Column limit: setting 5 returns the old 2000; setting 1000000 then returns 5 and is cut to the
   ceiling, so the next query reads 2000. A negative value only queries, and an id outside the
   range answers -1 both times. */
static void testLimits(void) {
  static const struct {
    int id, set, old, now; /* now: the value a later query returns */
  } cases[] = {
      {KAVREL_LIMIT_COLUMN, -1, 2000, 2000},       {KAVREL_LIMIT_COLUMN, 5, 2000, 5},
      {KAVREL_LIMIT_COLUMN, 1000000, 5, 2000},     {KAVREL_LIMIT_VARIABLE_NUMBER, 0, 999, 0},
      {KAVREL_LIMIT_ATTACHED, 11, 10, 10},         {KAVREL_N_LIMIT, 5, -1, -1},
      {-1, 5, -1, -1},
  };
  kavrel3 *db = NULL;
  size_t i;
  CHECK(kavrel3_open(NULL, &db) == KAVREL_OK);
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int old = kavrel3_limit(db, cases[i].id, cases[i].set);
    int now = kavrel3_limit(db, cases[i].id, -1);
    if (old != cases[i].old || now != cases[i].now)
      fprintf(stderr, "limit case %d: got %d then %d, want %d then %d\n", (int)i, old, now, cases[i].old,
              cases[i].now);
    CHECK(old == cases[i].old && now == cases[i].now);
  }
  CHECK(kavrel3_close(db) == KAVREL_OK);
}

/* Each row's format consumes exactly one string argument, which lets a single call serve the whole
   table. %q doubles quotes without adding any around the text, while %Q adds them and turns a null
   pointer into the bare word NULL. */
static void testFormatting(void) {
  static const struct {
    const char *format, *arg, *want;
  } cases[] = {
      {"%q", "it's", "it''s"},         {"'%q'", "", "''"},          {"%Q", "a'b", "'a''b'"},
      {"%Q", NULL, "NULL"},            {"%w", "a\"b", "a\"\"b"},    {"%s|%%", "x", "x|%"},
      {"%.3s", "abcdef", "abc"},       {"[%5s]", "ab", "[   ab]"}, {"[%-5s]", "ab", "[ab   ]"},
  };
  size_t i;
  char buf[8];
  char *z;
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    z = kavrel3_mprintf(cases[i].format, cases[i].arg);
    CHECK_TEXT(z, cases[i].want);
    kavrel3_free(z);
  }
  /* The cast comes before the shift because 1 << 40 does not fit an int; the result is
     1099511627776. */
  z = kavrel3_mprintf("%d %lld %x %.2f %c", -7, (long long)1 << 40, 255, 2.5, 'k');
  CHECK_TEXT(z, "-7 1099511627776 ff 2.50 k");
  kavrel3_free(z);

  /* snprintf always terminates, truncating to fit, and returns the buffer. */
  CHECK(kavrel3_snprintf((int)sizeof buf, buf, "%s", "hello world") == buf);
  /* Eight bytes leave room for seven characters and the terminator. */
  CHECK_TEXT(buf, "hello w");
  memset(buf, 'x', sizeof buf);
  /* With a size of 0 not even a terminator may be written, so the x put there by memset has to
     survive. */
  kavrel3_snprintf(0, buf, "%s", "y");
  CHECK(buf[0] == 'x');
  kavrel3_free(NULL);
}

/* UTF-16 names and messages, as an application on a wide-character API
** hands them over. */
static void testUtf16(void) {
  static const unsigned short noError[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'e', 'r', 'r', 'o', 'r', 0};
  unsigned short path16[600];
  char path[600];
  kavrel3 *db = NULL;
  const unsigned short *msg;
  size_t i;
  pathIn(path, sizeof path, "wide.db");
  unlink(path);
  /* Widening byte by byte gives correct UTF-16 only while the path is plain ASCII. The i + 1 bound
     keeps one unit free for the terminator stored after the loop. */
  for (i = 0; path[i] && i + 1 < sizeof path16 / sizeof path16[0]; i++) path16[i] = (unsigned char)path[i];
  path16[i] = 0;
  CHECK(kavrel3_open16(path16, &db) == KAVREL_OK);
  CHECK(fileExists(path));
  msg = (const unsigned short *)kavrel3_errmsg16(db);
  /* noError's size includes its closing 0, so the comparison covers all 13 units and also proves
     that the message ends there. */
  CHECK(msg != NULL && memcmp(msg, noError, sizeof noError) == 0);
  CHECK(kavrel3_close(db) == KAVREL_OK);
}

/* A semicolon completes a statement only outside strings and comments, and inside a trigger body
   only after END; each 0 row breaks one of these conditions. */
static void testComplete(void) {
  static const struct {
    const char *sql;
    int complete;
  } cases[] = {
      {"SELECT 1;", 1},
      {"SELECT 1", 0},
      {"SELECT 'a;", 0},
      {"SELECT 1 -- ;", 0},
      {"SELECT 1; /* x */", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
  };
  static const unsigned short utf16[] = {'x', ';', 0};
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int got = kavrel3_complete(cases[i].sql);
    if (got != cases[i].complete) fprintf(stderr, "complete(%s) = %d\n", cases[i].sql, got);
    CHECK(got == cases[i].complete);
  }
  CHECK(kavrel3_complete16(utf16) == 1);
}

static void testMemory(void) {
  kavrel3_int64 before = kavrel3_memory_used();
  char *p = kavrel3_malloc(100);
  char *q;
  CHECK(p != NULL);
  CHECK(kavrel3_memory_used() >= before + 100);
  /* Five bytes: the four letters and the terminator, so strcmp can read the text again after the
     block has grown. */
  memcpy(p, "kept", 5);
  q = kavrel3_realloc(p, 100000);
  CHECK(q != NULL && strcmp(q, "kept") == 0);
  CHECK(kavrel3_memory_highwater(0) >= before + 100000);
  kavrel3_free(q);
  /* Usage must return to the exact starting figure, which main relies on for its own comparison at
     the end. */
  CHECK(kavrel3_memory_used() == before);
  CHECK(kavrel3_malloc(-1) == NULL);
}

static void testMutexAndRandom(void) {
  kavrel3_mutex *m = kavrel3_mutex_alloc(KAVREL_MUTEX_RECURSIVE);
  unsigned char a[16], b[16];
  CHECK(m != NULL);
  /* Entering twice from the same thread would hang on a mutex that is not recursive; each enter
     needs its own leave before the mutex is freed. */
  kavrel3_mutex_enter(m);
  kavrel3_mutex_enter(m);
  kavrel3_mutex_leave(m);
  kavrel3_mutex_leave(m);
  kavrel3_mutex_free(m);
  /* A static mutex is one object, however often it is asked for. */
  CHECK(kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MEM) == kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MEM));

  kavrel3_randomness((int)sizeof a, a);
  kavrel3_randomness((int)sizeof b, b);
  /* Two 16-byte draws could match by chance, but with random output that is too unlikely to
     matter. */
  CHECK(memcmp(a, b, sizeof a) != 0);

  CHECK(kavrel3_vfs_find(NULL) != NULL && kavrel3_vfs_find(NULL)->name != NULL);
  CHECK(kavrel3_vfs_find("nosuch") == NULL);
}

int main(int argc, char **argv) {
  kavrel3_int64 baseline;
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  snprintf(dir, sizeof dir, "%s", argv[1]);
  /* Taken before the first test, so anything a test fails to release makes the last check fail. A
     new test must free all it allocates. */
  baseline = kavrel3_memory_used();

  testVersion();
  testConnection();
  testOpenErrors();
  testLimits();
  testFormatting();
  testComplete();
  testUtf16();
  testMemory();
  testMutexAndRandom();

  /* Every connection and string was given back. */
  CHECK(kavrel3_memory_used() == baseline);
  return checkSummary("capi_test");
}
