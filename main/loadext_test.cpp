// Extension loading through the OS layer's library calls, the routine table
// an extension reaches the engine through, and the automatic extensions run
// on every new connection. The library under test (KAVREL_TESTEXT_PATH) is
// built from the public headers alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrel3ext.h"
#include "main/registry_testutil.h"
#include "tests/support/oom_harness.h"

namespace {

using kavrel3test::CallProgram;

// The path is set as a macro by the build.
constexpr const char *kLibrary = KAVREL_TESTEXT_PATH;

// The default OS interface with the library-error routine silenced, so that
// the loader's own messages come through unreplaced, and the library calls
// logged.
struct QuietDl {
  // Holds "open" and "close" in call order. It is static because the VFS calls are plain functions
  // without an object; SetUp clears it for each test.
  static inline std::vector<std::string> log;
  // The VFS that does the actual work. It is passed on in place of the wrapper, so its routines
  // see their own object.
  static inline kavrel3_vfs *real = nullptr;
  static void xDlError(kavrel3_vfs *, int, char *) {}
  static void *xDlOpen(kavrel3_vfs *, const char *zPath) {
    void *h = real->xDlOpen(real, zPath);
    // A failed open is not logged, so each "open" in the log should be matched by one "close".
    if (h) log.push_back("open");
    return h;
  }
  static void xDlClose(kavrel3_vfs *, void *h) {
    log.push_back("close");
    real->xDlClose(real, h);
  }
};

// Each test gets a logging VFS beside the default one and a memory check at the end. A connection
// opened through openDb is closed by TearDown, which also empties the process-wide list of
// automatic extensions so that it cannot leak into the next test.
class Extensions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the default VFS with three routines replaced; symbol lookup and file access stay
    // the real ones.
    quiet_ = *kavrel3_vfs_find(nullptr);
    quiet_.name = "quiet-dl";
    // The copied link belongs to the original's place in the VFS list and must not be carried into
    // a new registration.
    quiet_.next = nullptr;
    quiet_.xDlError = QuietDl::xDlError;
    quiet_.xDlOpen = QuietDl::xDlOpen;
    quiet_.xDlClose = QuietDl::xDlClose;
    QuietDl::real = kavrel3_vfs_find(nullptr);
    QuietDl::log.clear();
    // Registered without becoming the default, so openDb() with no name still uses the real VFS
    // and its error texts.
    kavrel3_vfs_register(&quiet_, 0);
    // Taken after the set-up, so that TearDown compares like with like.
    before_ = kavrel3_memory_used();
  }
  void TearDown() override {
    // Connections go first: closing them unloads their libraries, which still needs the quiet VFS.
    for (kavrel3 *db : open_) EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    // The list lives on the engine's heap and would count as a leak in the comparison below.
    kavrel3_reset_auto_extension();
    EXPECT_EQ(kavrel3_memory_used(), before_);
    kavrel3_vfs_unregister(&quiet_);
  }
  // want is the expected result of the open. An open that fails may still return a connection, and
  // that one is recorded for closing too.
  kavrel3 *openDb(const char *vfs = nullptr, int want = KAVREL_OK) {
    kavrel3 *db = nullptr;
    EXPECT_EQ(kavrel3_open_v2(":memory:", &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, vfs),
              want);
    if (db) open_.push_back(db);
    return db;
  }
  // Loads and returns the result; the message (or "") lands in message.
  int load(kavrel3 *db, const std::string &file, const char *proc) {
    // Starts as a pointer that cannot be read, so a loader that forgot to set it to null would
    // crash here and not pass unnoticed.
    char *zErr = reinterpret_cast<char *>(1);
    const int rc = kavrel3_load_extension(db, file.c_str(), proc, &zErr);
    message = zErr ? zErr : "";
    kavrel3_free(zErr);
    return rc;
  }
  // twice(x) through a program, as compiled SQL would call it.
  i64 callTwice(kavrel3 *db, int x) {
    MutexGuard guard(db->mutex);
    FunctionDef *def = kavrel3FindFunction(db, "twice", 5, 1, KAVREL_UTF8, 0);
    EXPECT_NE(def, nullptr);
    // EXPECT_NE lets the test go on, so the null has to be caught before the call. No caller here
    // expects -1.
    if (!def) return -1;
    CallProgram call(db, def, {x});
    return call.callForInt();
  }

  std::string message;
  kavrel3_vfs quiet_{};
  // Connections that TearDown still has to close; a test that closes one itself must take it out.
  std::vector<kavrel3 *> open_;
  kavrel3_int64 before_ = 0;
};

// ---- Loading --------------------------------------------------------------------

TEST_F(Extensions, RefusedUntilEnabled) {
  kavrel3 *db = openDb();
  EXPECT_EQ(load(db, kLibrary, nullptr), KAVREL_ERROR);
  EXPECT_EQ(message, "not authorized");
  // The refusal must also work without a place for the message.
  EXPECT_EQ(kavrel3_load_extension(db, kLibrary, nullptr, nullptr), KAVREL_ERROR);
  EXPECT_EQ(db->extensionCount, 0);
  // Switching on and off again has to bring back the refusal, not just the initial state.
  ASSERT_EQ(kavrel3_enable_load_extension(db, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3_enable_load_extension(db, 0), KAVREL_OK);
  EXPECT_EQ(load(db, kLibrary, nullptr), KAVREL_ERROR);
  EXPECT_EQ(message, "not authorized");
}

TEST_F(Extensions, FailuresNameWhatIsMissing) {
  // 312 bytes long. With the 31 bytes of text before it, the message passes the 255-byte limit
  // inside the run of x, so the closing bracket is lost.
  const std::string longName = "/no/such/" + std::string(300, 'x') + ".so";
  struct Case {
    std::string file;
    const char *proc;
    std::string want;
  } cases[] = {
      {"/no/such/library.so", nullptr, "unable to open shared library [/no/such/library.so]"},
      {kLibrary, "no_such_entry",
       "no entry point [no_such_entry] in shared library [" + std::string(kLibrary) + "]"},
      {kLibrary, "ext_refuse_init", "error during initialization: refused by ext_refuse_init"},
      // The message is cut at 255 bytes.
      {longName, nullptr, ("unable to open shared library [" + longName).substr(0, 255)},
  };
  // Needs the silenced error routine, or the system's text would stand in place of the first two
  // messages and the cut one.
  kavrel3 *db = openDb("quiet-dl");
  ASSERT_EQ(kavrel3_enable_load_extension(db, 1), KAVREL_OK);
  // The first and last case fail in the open and log nothing; the two in the middle open the real
  // library and must close it, which gives the two pairs checked below.
  for (const Case &c : cases) {
    EXPECT_EQ(load(db, c.file, c.proc), KAVREL_ERROR);
    EXPECT_EQ(message, c.want);
  }
  EXPECT_EQ(db->extensionCount, 0);
  EXPECT_EQ(kavrel3_load_extension(db, "/no/such/library.so", nullptr, nullptr), KAVREL_ERROR);
  // What was opened and then failed is closed again at once.
  EXPECT_EQ(QuietDl::log, (std::vector<std::string>{"open", "close", "open", "close"}));
}

// The system's own description replaces the loader's text where it has one.
TEST_F(Extensions, SystemTextForMissingFileAndSymbol) {
  // Uses the default VFS, whose error routine is the real one. The checks look for the name and
  // not for a full text, because the wording belongs to the system.
  kavrel3 *db = openDb();
  ASSERT_EQ(kavrel3_enable_load_extension(db, 1), KAVREL_OK);
  EXPECT_EQ(load(db, "/no/such/library.so", nullptr), KAVREL_ERROR);
  EXPECT_NE(message.find("/no/such/library.so"), std::string::npos) << message;
  EXPECT_EQ(message.find("unable to open"), std::string::npos) << message;
  EXPECT_EQ(load(db, kLibrary, "no_such_entry"), KAVREL_ERROR);
  EXPECT_NE(message.find("no_such_entry"), std::string::npos) << message;
}

TEST_F(Extensions, EntryPointRegistersThroughTheTable) {
  kavrel3 *db = openDb("quiet-dl");
  ASSERT_EQ(kavrel3_enable_load_extension(db, 1), KAVREL_OK);
  // No entry point is named, so the default name has to be found in the library.
  ASSERT_EQ(load(db, kLibrary, nullptr), KAVREL_OK) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(db->extensionCount, 1);
  // The function is called after the load has returned, which shows that its code is still mapped:
  // 2 * 21 = 42.
  EXPECT_EQ(callTwice(db, 21), 42);
  // Named explicitly, and a second time: each load keeps its own handle.
  ASSERT_EQ(load(db, kLibrary, "kavrel3_extension_init"), KAVREL_OK) << message;
  EXPECT_EQ(db->extensionCount, 2);
  EXPECT_EQ(callTwice(db, -4), -8);
  // The libraries stay loaded until the connection closes.
  EXPECT_EQ(QuietDl::log, (std::vector<std::string>{"open", "open"}));
  // This test closes the connection itself to watch the handles go; left in the list, it would be
  // closed a second time by TearDown.
  open_.clear();
  ASSERT_EQ(kavrel3_close(db), KAVREL_OK);
  EXPECT_EQ(QuietDl::log, (std::vector<std::string>{"open", "open", "close", "close"}));
}

TEST_F(Extensions, StatementRoutinesThroughTheTable) {
  kavrel3 *db = openDb("quiet-dl");
  ASSERT_EQ(kavrel3_enable_load_extension(db, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3_get_autocommit(db), 1);
  ASSERT_EQ(load(db, kLibrary, "ext_begin_init"), KAVREL_OK) << message;
  EXPECT_EQ(message, "");
  // Autocommit has gone from 1 to 0, so the entry point started a transaction on this very
  // connection using the table's routines.
  EXPECT_EQ(kavrel3_get_autocommit(db), 0);
  // Ends that transaction, so that nothing is left open when TearDown closes the connection.
  EXPECT_EQ(kavrel3_exec(db, "COMMIT", nullptr, nullptr, nullptr), KAVREL_OK) << kavrel3_errmsg(db);
}

// ---- Automatic extensions -----------------------------------------------------------

using EntryPoint = int (*)(kavrel3 *, char **, const kavrel3_api_routines *);
// Drops the signature as kavrel3_auto_extension requires. The loader casts back to the same type
// before calling, which is what makes the round trip valid.
void (*asAuto(EntryPoint entry))(void) { return reinterpret_cast<void (*)(void)>(entry); }

// What the entries below leave behind for the tests. It is static and not reset by the fixture, so
// a test that reads the log clears it first.
struct Runs {
  static inline std::vector<std::string> log;
  static inline const kavrel3_api_routines *api = nullptr;
};
int firstEntry(kavrel3 *, char **, const kavrel3_api_routines *api) {
  Runs::log.push_back("first");
  Runs::api = api;
  return 0;
}
int lateEntry(kavrel3 *, char **, const kavrel3_api_routines *) {
  Runs::log.push_back("late");
  return 0;
}
// Adds another entry while the list is being run.
int addingEntry(kavrel3 *, char **, const kavrel3_api_routines *) {
  Runs::log.push_back("adding");
  return kavrel3_auto_extension(asAuto(lateEntry));
}
// The text comes from the table's mprintf because the loader releases it with kavrel3_free.
int failingEntry(kavrel3 *, char **pzErrMsg, const kavrel3_api_routines *api) {
  Runs::log.push_back("failing");
  *pzErrMsg = api->mprintf("cannot start %d", 7);
  return 1;
}

TEST_F(Extensions, AutomaticEntriesRunOncePerOpenInOrder) {
  Runs::log.clear();
  ASSERT_EQ(kavrel3_auto_extension(asAuto(firstEntry)), KAVREL_OK);
  // Registered twice on purpose; the log must show it once per open.
  ASSERT_EQ(kavrel3_auto_extension(asAuto(firstEntry)), KAVREL_OK);
  ASSERT_EQ(kavrel3_auto_extension(asAuto(addingEntry)), KAVREL_OK);
  openDb();
  // "late" joined the list while "adding" was running and still runs on this connection, since the
  // loader reads the count again on each pass.
  EXPECT_EQ(Runs::log, (std::vector<std::string>{"first", "adding", "late"}));
  EXPECT_EQ(Runs::api->create_function, kavrel3_create_function);
  Runs::log.clear();
  openDb();
  // The same three, not four: "adding" registers "late" again, which is found in the list and
  // answered with KAVREL_OK.
  EXPECT_EQ(Runs::log, (std::vector<std::string>{"first", "adding", "late"}));
  kavrel3_reset_auto_extension();
  Runs::log.clear();
  openDb();
  EXPECT_TRUE(Runs::log.empty());
}

TEST_F(Extensions, AutomaticListThatCannotGrowIsLeftAsItWas) {
  Runs::log.clear();
  ASSERT_EQ(kavrel3_auto_extension(asAuto(firstEntry)), KAVREL_OK);
  // Makes the allocation that grows the list fail; the second call switches the fault off again
  // before the connection is opened.
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  EXPECT_EQ(kavrel3_auto_extension(asAuto(lateEntry)), KAVREL_NOMEM);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  openDb();
  // The earlier entry survived the failed growth, and the new one was not half added.
  EXPECT_EQ(Runs::log, std::vector<std::string>{"first"});
}

TEST_F(Extensions, FailingAutomaticEntryLeavesTheConnectionOpen) {
  Runs::log.clear();
  ASSERT_EQ(kavrel3_auto_extension(asAuto(failingEntry)), KAVREL_OK);
  ASSERT_EQ(kavrel3_auto_extension(asAuto(firstEntry)), KAVREL_OK);
  // The open reports the entry's failure but still hands over a connection, from which the message
  // can be read.
  kavrel3 *db = openDb(nullptr, KAVREL_ERROR);
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(kavrel3_errmsg(db), "automatic extension loading failed: cannot start 7");
  EXPECT_TRUE(kavrel3SafetyCheckOk(db));
  EXPECT_EQ(Runs::log, std::vector<std::string>{"failing"});  // later entries do not run
  // Registering a function shows that the connection can be used in spite of the failure.
  EXPECT_EQ(kavrel3_create_function(
                db, "ok", 0, KAVREL_UTF8, nullptr,
                [](kavrel3_context *c, int, kavrel3_value **) { kavrel3_result_null(c); }, nullptr,
                nullptr),
            KAVREL_OK);
}

TEST_F(Extensions, AutomaticEntryRegistersFunctions) {
  // A lambda without captures converts to a plain function pointer, which the list needs.
  ASSERT_EQ(
      kavrel3_auto_extension(asAuto([](kavrel3 *db, char **, const kavrel3_api_routines *api) {
        return api->create_function(
            db, "twice", 1, KAVREL_UTF8, nullptr,
            [](kavrel3_context *c, int, kavrel3_value **argv) {
              kavrel3_result_int64(c, 2 * kavrel3_value_int64(argv[0]));
            },
            nullptr, nullptr);
      })),
      KAVREL_OK);
  EXPECT_EQ(callTwice(openDb(), 8), 16);
  // A second connection has its own function table, so finding the function here shows that the
  // entry ran again for it.
  EXPECT_EQ(callTwice(openDb(), 9), 18);
}

// ---- Out of memory ------------------------------------------------------------------

// The entry point's own registration may run out of memory too; it says so
// in its message (or has no message, when even that could not be made),
// which the work reads as the out-of-memory case it is.
bool entryRanOutOfMemory(const std::string &message) {
  // 7 is the value of KAVREL_NOMEM as the entry point prints it, and "(NULL)" is what a missing
  // message turns into.
  return message == "error during initialization: create_function gave 7" ||
         message == "error during initialization: (NULL)";
}

TEST_F(Extensions, LoadingUnderOutOfMemory) {
  OomReport report = kavrelRunWithOom([this] {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open(":memory:", &db);
    if (rc != KAVREL_OK) return rc;
    // The result can be ignored: this call allocates nothing and returns KAVREL_OK.
    kavrel3_enable_load_extension(db, 1);
    rc = load(db, kLibrary, nullptr);
    // The loader reports a refused start as KAVREL_ERROR, whatever the cause, so the code is put
    // back to what it stands for before it is returned to the harness.
    if (rc == KAVREL_ERROR && entryRanOutOfMemory(message)) rc = KAVREL_NOMEM;
    {
      // The inner block ends the guard before kavrel3_close, which would otherwise leave it to
      // unlock the mutex of a closed connection.
      MutexGuard guard(db->mutex);
      FunctionDef *def = kavrel3FindFunction(db, "twice", 5, 1, KAVREL_UTF8, 0);
      // A failed load must leave no handle behind, at whatever allocation it failed.
      EXPECT_EQ(db->extensionCount, rc == KAVREL_OK ? 1 : 0);
      if (rc == KAVREL_OK) {
        EXPECT_NE(def, nullptr);
      }
    }
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    return rc;
  });
  // Without this the test could pass with no allocation failure having reached the load.
  EXPECT_GT(report.nomemRuns, 0);
}

TEST_F(Extensions, OpenRunningAutomaticEntriesUnderOutOfMemory) {
  // Static so that the entry can set it, since a lambda with captures would not convert to a
  // function pointer.
  static int entryResult;
  ASSERT_EQ(kavrel3_auto_extension(
                asAuto([](kavrel3 *db, char **pzErrMsg, const kavrel3_api_routines *api) {
                  entryResult = api->create_function(
                      db, "one", 0, KAVREL_UTF8, nullptr,
                      [](kavrel3_context *c, int, kavrel3_value **) { kavrel3_result_int(c, 1); },
                      nullptr, nullptr);
                  if (entryResult != KAVREL_OK) *pzErrMsg = api->mprintf("gave %d", entryResult);
                  return entryResult;
                })),
            KAVREL_OK);
  OomReport report = kavrelRunWithOom([] {
    kavrel3 *db = nullptr;
    // Marks the entry as not yet run, so an open that fails with KAVREL_ERROR for another reason
    // does not pass the check below on a value left from an earlier run.
    entryResult = -1;
    int rc = kavrel3_open(":memory:", &db);
    // An open that itself runs out of memory gives no connection, so there is nothing to close.
    if (rc == KAVREL_NOMEM) {
      EXPECT_EQ(db, nullptr);
      return rc;
    }
    if (rc == KAVREL_ERROR) {
      // Only the entry's own registration may have failed, and said so.
      EXPECT_EQ(entryResult, KAVREL_NOMEM);
      const std::string msg = kavrel3_errmsg(db);
      EXPECT_TRUE(msg == "automatic extension loading failed: gave 7" ||
                  msg == "automatic extension loading failed: (NULL)")
          << msg;
      // Reported as out of memory, because the entry's failed registration was the cause.
      rc = KAVREL_NOMEM;
    } else if (rc == KAVREL_OK) {
      MutexGuard guard(db->mutex);
      EXPECT_NE(kavrel3FindFunction(db, "one", 3, 0, KAVREL_UTF8, 0), nullptr);
    }
    // Holds for a full success and for a failed entry alike: the connection is valid and has to
    // close without error.
    EXPECT_TRUE(kavrel3SafetyCheckOk(db));
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    return rc;
  });
  EXPECT_GT(report.nomemRuns, 0);
}

}  // namespace
