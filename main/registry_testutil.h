// Test helpers shared by the registry's unit tests: a connection fixture
// that checks every byte is given back, and a hand-built program that calls
// one function definition the way the interpreter does for compiled SQL.
#ifndef KAVREL_MAIN_REGISTRY_TESTUTIL_H
#define KAVREL_MAIN_REGISTRY_TESTUTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"

namespace kavrel3test {

// r[n+1] = def(r[1] .. r[n]) with integer arguments, then one result row.
// Stepping it once leaves it running (stopped at the row), which counts as
// an active statement until it is reset or finalized.
class CallProgram {
 public:
  CallProgram(kavrel3 *db, FunctionDef *def, const std::vector<int> &args) : db_(db) {
    v_ = kavrel3VdbeCreate(db);
    if (!v_) return;
    const int n = static_cast<int>(args.size());
    for (int i = 0; i < n; i++)
      kavrel3VdbeAddOp2(v_, OP_Integer, args[static_cast<size_t>(i)], i + 1);
    kavrel3VdbeAddOp4(v_, OP_Function, 0, 1, n + 1, reinterpret_cast<const char *>(def),
                      OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v_, static_cast<u8>(n));
    kavrel3VdbeAddOp2(v_, OP_ResultRow, n + 1, 1);
    kavrel3VdbeAddOp0(v_, OP_Halt);
    kavrel3VdbeSetNumCols(v_, 1);
    kavrel3VdbeMakeReady(v_, 0, n + 1, 0, 0);
  }
  ~CallProgram() {
    if (v_) kavrel3VdbeFinalize(v_);
  }
  CallProgram(const CallProgram &) = delete;
  CallProgram &operator=(const CallProgram &) = delete;

  Vdbe *vdbe() const { return v_; }
  // What the public step does around the interpreter.
  int step() {
    if (v_->pc < 0) {
      v_->pc = 0;
      db_->activeStatementCount++;
    }
    return kavrel3VdbeExec(v_);
  }
  // Runs to the row and returns its integer, or the step's code as a failure.
  i64 callForInt() {
    const int rc = step();
    EXPECT_EQ(rc, KAVREL_ROW) << (v_->errorMessage ? v_->errorMessage : "");
    const i64 out = rc == KAVREL_ROW ? v_->resultRow->intValue : -1;
    rewind();
    return out;
  }
  // Resets and makes the program ready to run again.
  int rewind() {
    const int rc = kavrel3VdbeReset(v_, 0);
    kavrel3VdbeMakeReady(v_, -1, 0, 0, 0);
    return rc;
  }

 private:
  kavrel3 *db_;
  Vdbe *v_ = nullptr;
};

// An aggregate over steps rows the way a compiled query runs it: for each
// row, load(v, i) puts the argument in r1, then (with coll) a CollSeq and an
// AggStep into r2; AggFinal and one result row of r2 follow.
class AggregateProgram {
 public:
  AggregateProgram(kavrel3 *db, FunctionDef *def, int steps,
                   const std::function<void(Vdbe *, int)> &load, CollSeq *coll = nullptr)
      : db_(db) {
    v_ = kavrel3VdbeCreate(db);
    if (!v_) return;
    for (int i = 0; i < steps; i++) {
      load(v_, i);
      if (coll)
        kavrel3VdbeAddOp4(v_, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char *>(coll),
                          OPND_COLLSEQ);
      kavrel3VdbeAddOp4(v_, OP_AggStep, 0, 1, 2, reinterpret_cast<const char *>(def),
                        OPND_FUNCDEF);
      kavrel3VdbeChangeP5(v_, 1);
    }
    kavrel3VdbeAddOp4(v_, OP_AggFinal, 2, 1, 0, reinterpret_cast<const char *>(def),
                      OPND_FUNCDEF);
    kavrel3VdbeAddOp2(v_, OP_ResultRow, 2, 1);
    kavrel3VdbeAddOp0(v_, OP_Halt);
    kavrel3VdbeSetNumCols(v_, 1);
    kavrel3VdbeMakeReady(v_, 0, 2, 0, 0);
  }
  ~AggregateProgram() {
    if (v_) kavrel3VdbeFinalize(v_);
  }
  AggregateProgram(const AggregateProgram &) = delete;
  AggregateProgram &operator=(const AggregateProgram &) = delete;

  Vdbe *vdbe() const { return v_; }
  // Runs to the result row, as the public step would.
  int step() {
    v_->pc = 0;
    db_->activeStatementCount++;
    return kavrel3VdbeExec(v_);
  }
  // Finalizes now, for tests that check the finalize's own code.
  int finalize() {
    const int rc = kavrel3VdbeFinalize(v_);
    v_ = nullptr;
    return rc;
  }

 private:
  kavrel3 *db_;
  Vdbe *v_ = nullptr;
};

// A connection on a private in-memory database whose mutex the test holds
// (internal registry calls require it), and a check that the test gave back
// every byte it took.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = kavrel3_memory_used();
    ASSERT_EQ(kavrel3_open(":memory:", &db), KAVREL_OK);
    kavrel3_mutex_enter(db->mutex);
  }
  void TearDown() override {
    kavrel3_mutex_leave(db->mutex);
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    EXPECT_EQ(kavrel3_memory_used(), before_);
  }
  kavrel3 *db = nullptr;

 private:
  kavrel3_int64 before_ = 0;
};

}  // namespace kavrel3test

#endif
