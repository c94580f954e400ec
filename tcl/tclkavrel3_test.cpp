// Drives the Tcl package inside an interpreter of the test's own: what a Tcl
// script cannot observe (engine memory given back, the record surviving its
// own deletion while held, the stubs failure path, allocation failures while
// opening).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tcl/tcldb.h"
#include "tests/support/oom_harness.h"

extern "C" int Kavrel3_Init(Tcl_Interp *interp);

namespace {

class TclPackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }

  void SetUp() override {
    path_ = testing::TempDir() + "tclkavrel3_test_" + std::to_string(::getpid()) + ".db";
    interp_ = newInterp();
    // Process-wide state (file-system registry, static mutexes) is set up on
    // first use and kept; take the baseline after it exists.
    ASSERT_EQ(eval("kavrel3 warm " + path_ + "; warm close"), TCL_OK) << result();
    baseline_ = kavrel3_memory_used();
  }

  void TearDown() override {
    if (interp_) Tcl_DeleteInterp(interp_);
    std::remove(path_.c_str());
  }

  static Tcl_Interp *newInterp() {
    Tcl_Interp *interp = Tcl_CreateInterp();
    EXPECT_EQ(Kavrel3_Init(interp), TCL_OK);
    return interp;
  }

  int eval(const std::string &script) { return Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL); }
  std::string result() { return Tcl_GetStringResult(interp_); }
  bool hasCommand(const char *name) {
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(interp_, name, &info) != 0;
  }
  TclDatabase *record(const char *name) {
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp_, name, &info)) return nullptr;
    return static_cast<TclDatabase *>(info.objClientData);
  }

  std::string path_;
  Tcl_Interp *interp_ = nullptr;
  kavrel3_int64 baseline_ = 0;
};

// Every way the object command can go away gives back all engine memory.
TEST_F(TclPackageTest, EveryWayOfDeletingReleasesTheConnection) {
  struct Case {
    const char *what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"close", "kavrel3 db " + path_ + "; db close"},
      {"close with extra words", "kavrel3 db " + path_ + "; db close a b"},
      {"abbreviated close", "kavrel3 db " + path_ + "; db clo"},
      {"rename to the empty name", "kavrel3 db " + path_ + "; rename db {}"},
      {"replaced by a new open", "kavrel3 db " + path_ + "; kavrel3 db " + path_ + "; db close"},
      {"kavrel alias", "kavrel dbk " + path_ + "; dbk close"},
      {"null text set", "kavrel3 db " + path_ + "; db nullvalue NULL; db close"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(c.script), TCL_OK) << result();
    EXPECT_FALSE(hasCommand("db"));
    EXPECT_EQ(kavrel3_memory_used(), baseline_);
  }
}

TEST_F(TclPackageTest, DeletingTheInterpreterReleasesEveryConnection) {
  Tcl_Interp *other = newInterp();
  std::string script = "kavrel3 a " + path_ + "; kavrel3 b " + path_ + "; kavrel c " + path_;
  ASSERT_EQ(Tcl_EvalEx(other, script.c_str(), -1, 0), TCL_OK) << Tcl_GetStringResult(other);
  EXPECT_GT(kavrel3_memory_used(), baseline_);
  Tcl_DeleteInterp(other);
  EXPECT_EQ(kavrel3_memory_used(), baseline_);
}

// A running subcommand holds the record the way the dispatch does; deleting
// the command under it must leave the record and its connection usable until
// the hold ends (a `close` from a script run by eval or a callback).
TEST_F(TclPackageTest, CloseWhileHeldDefersTheRelease) {
  ASSERT_EQ(eval("kavrel3 db " + path_ + "; db nullvalue NULL"), TCL_OK) << result();
  TclDatabase *pDb = record("db");
  ASSERT_NE(pDb, nullptr);
  {
    DbPreserve hold(pDb);
    ASSERT_EQ(eval("db close"), TCL_OK) << result();
    EXPECT_FALSE(hasCommand("db"));
    // Under the sanitizer build these reads would be use-after-free if the
    // record or the connection had been released already.
    EXPECT_STREQ(pDb->nullText, "NULL");
    EXPECT_EQ(kavrel3_errcode(pDb->db), KAVREL_OK);
    EXPECT_EQ(kavrel3_busy_timeout(pDb->db, 10), KAVREL_OK);
    EXPECT_GT(kavrel3_memory_used(), baseline_);
  }
  EXPECT_EQ(kavrel3_memory_used(), baseline_);
}

TEST_F(TclPackageTest, InterpreterDeletedWhileHeldDefersTheRelease) {
  Tcl_Interp *other = newInterp();
  std::string script = "kavrel3 db " + path_;
  ASSERT_EQ(Tcl_EvalEx(other, script.c_str(), -1, 0), TCL_OK) << Tcl_GetStringResult(other);
  Tcl_CmdInfo info;
  ASSERT_TRUE(Tcl_GetCommandInfo(other, "db", &info));
  auto *pDb = static_cast<TclDatabase *>(info.objClientData);
  {
    DbPreserve hold(pDb);
    Tcl_DeleteInterp(other);
    EXPECT_EQ(kavrel3_errcode(pDb->db), KAVREL_OK);
    EXPECT_GT(kavrel3_memory_used(), baseline_);
  }
  EXPECT_EQ(kavrel3_memory_used(), baseline_);
}

// Failed opens leave no command and give back everything they took.
TEST_F(TclPackageTest, FailedOpenLeavesNothingBehind) {
  struct Case {
    const char *what;
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown vfs", "kavrel3 db " + path_ + " -vfs nosuch", "no such vfs: nosuch"},
      {"unknown user in a tilde name", "kavrel3 db ~nosuchuser_kavrel/x.db",
       "user \"nosuchuser_kavrel\" doesn't exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(c.script), TCL_ERROR);
    EXPECT_EQ(result(), c.message);
    EXPECT_FALSE(hasCommand("db"));
    EXPECT_EQ(kavrel3_memory_used(), baseline_);
  }
}

// Tcl creates no command in an interpreter that is being deleted (and would
// never call the deletion routine): the open must fail and close again.
TEST_F(TclPackageTest, OpenInAnInterpreterBeingDeletedClosesAgain) {
  Tcl_Interp *other = newInterp();
  Tcl_CmdInfo info;
  ASSERT_TRUE(Tcl_GetCommandInfo(other, "kavrel3", &info));
  Tcl_Preserve(other);
  Tcl_DeleteInterp(other); // marked deleted; freed at the release below
  Tcl_Obj *objv[3] = {Tcl_NewStringObj("kavrel3", -1), Tcl_NewStringObj("db", -1),
                      Tcl_NewStringObj(path_.c_str(), -1)};
  for (Tcl_Obj *o : objv) Tcl_IncrRefCount(o);
  EXPECT_EQ(info.objProc(info.objClientData, other, 3, objv), TCL_ERROR);
  EXPECT_STREQ(Tcl_GetStringResult(other), "can't create command \"db\"");
  EXPECT_EQ(kavrel3_memory_used(), baseline_);
  for (Tcl_Obj *o : objv) Tcl_DecrRefCount(o);
  Tcl_Release(other);
}

// Whichever engine allocation fails during the open, the command fails with
// the engine's message, creates no command and leaks nothing.
TEST_F(TclPackageTest, OpenSurvivesEveryAllocationFailure) {
  const std::string open = "kavrel3 db " + path_;
  OomReport report = kavrelRunWithOom([&] {
    if (eval(open) == TCL_OK) {
      EXPECT_EQ(eval("db close"), TCL_OK);
      return KAVREL_OK;
    }
    EXPECT_FALSE(hasCommand("db"));
    // The copy of the message is itself an allocation that may fail; the
    // result is then empty.
    std::string msg = result();
    EXPECT_TRUE(msg == "out of memory" || msg.empty()) << msg;
    return msg == "out of memory" || msg.empty() ? KAVREL_NOMEM : KAVREL_ERROR;
  });
  EXPECT_GT(report.nomemRuns, 0);
}

// An interpreter without a compatible stubs table: Tcl_InitStubs explains why,
// and no command may be created (the zeroed interpreter would crash anything
// that tried).
TEST_F(TclPackageTest, StubsFailureCreatesNoCommand) {
  alignas(void *) static char fake[1 << 16];
  auto *interp = reinterpret_cast<Tcl_Interp *>(fake);
  EXPECT_EQ(Kavrel3_Init(interp), TCL_ERROR);
  const char *msg = *reinterpret_cast<char **>(fake); // the result field
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "interpreter uses an incompatible stubs mechanism");
}

} // namespace
