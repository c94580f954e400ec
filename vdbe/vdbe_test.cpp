// Programs built by hand and run through the interpreter: the builder and its
// labels and operands, EXPLAIN listings, arithmetic, comparison, logic and
// casts, function calls, aggregates, the progress callback, interruption,
// halting and the statement life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parse/tokens.h"
#include "tests/support/oom_harness.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe_int.h"

namespace {

// ---- The opcode list and the token codes -------------------------------------

// The operator opcodes are the token codes of their operators: the code
// generator emits a token code directly as the opcode.
constexpr int kOperatorTokens[][2] = {
    {OP_Not, TK_NOT},
    {OP_Or, TK_OR},
    {OP_And, TK_AND},
    {OP_IsNull, TK_ISNULL},
    {OP_NotNull, TK_NOTNULL},
    {OP_Ne, TK_NOT_EQUAL},
    {OP_Eq, TK_EQUAL},
    {OP_Gt, TK_GREATER},
    {OP_Le, TK_LESS_EQUAL},
    {OP_Lt, TK_LESS},
    {OP_Ge, TK_GREATER_EQUAL},
    {OP_BitAnd, TK_BIT_AND},
    {OP_BitOr, TK_BIT_OR},
    {OP_ShiftLeft, TK_SHIFT_LEFT},
    {OP_ShiftRight, TK_SHIFT_RIGHT},
    {OP_Add, TK_PLUS},
    {OP_Subtract, TK_MINUS},
    {OP_Multiply, TK_STAR},
    {OP_Divide, TK_SLASH},
    {OP_Remainder, TK_PERCENT},
    {OP_Concat, TK_CONCAT},
    {OP_BitNot, TK_BIT_NOT},
    {OP_String8, TK_STRING},
    {OP_Real, TK_FLOAT},
};
// Compares the pairs in a constant expression, so a mismatch shows up at compile time: the first
// unequal pair returns false, and the static_assert below then stops the build before a test can
// run.
constexpr bool operatorsAreTokens() {
  for (const auto &pair : kOperatorTokens) {
    if (pair[0] != pair[1]) return false;
  }
  return true;
}
// Renumbering either the opcodes or the parser's tokens alone breaks this assertion; the two lists
// have to change together.
static_assert(operatorsAreTokens());
// CAST computes its opcode from the affinity letter.
static_assert(OP_ToText == AFFINITY_TEXT + 41 && OP_ToBlob == AFFINITY_NONE + 41);
// One offset serves all five casts. The test below finds ToReal at number 142, which puts
// AFFINITY_REAL at 142 - 41 = 101. Reordering the affinity letters or the cast opcodes separately
// breaks these assertions.
static_assert(OP_ToNumeric == AFFINITY_NUMERIC + 41 && OP_ToInt == AFFINITY_INTEGER + 41);
static_assert(OP_ToReal == AFFINITY_REAL + 41);

// Looks names up by number. Number 0 answers "?", the gaps at 124 and 137 still have a placeholder
// name that contains their number, and 143, one past the last opcode, answers a null pointer
// instead of a string.
TEST(Opcodes, NamesAndProperties) {
  EXPECT_STREQ(kavrel3OpcodeName(0), "?");
  EXPECT_STREQ(kavrel3OpcodeName(OP_Goto), "Goto");
  EXPECT_STREQ(kavrel3OpcodeName(124), "NotUsed_124");
  EXPECT_STREQ(kavrel3OpcodeName(137), "NotUsed_137");
  EXPECT_STREQ(kavrel3OpcodeName(142), "ToReal");
  EXPECT_EQ(kavrel3OpcodeName(143), nullptr);
  // Each row gives the exact property set, not a subset: the loop compares with equality, so an
  // extra bit on an opcode fails as surely as a lost one. Halt stands for an opcode with no
  // properties at all.
  struct Case {
    int op;
    int props;
  } cases[] = {
      {OP_Goto, OPF_JUMP},
      {OP_Eq, OPF_JUMP | OPF_IN1 | OPF_IN3},
      {OP_Add, OPF_IN1 | OPF_IN2 | OPF_OUT3},
      {OP_Integer, OPF_OUT2_PRERELEASE},
      {OP_MemMax, OPF_IN1 | OPF_IN2},
      {OP_IdxInsert, OPF_IN2},
      {OP_SetCookie, OPF_IN3},
      {OP_Halt, 0},
      {OP_ToReal, OPF_IN1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(opcodeProperty.bits[c.op], c.props) << kavrel3OpcodeName(c.op);
  }
}

// ---- Values in and out of programs --------------------------------------------

struct Val {
  // The default kind is what lets N() return an empty initializer and still mean NULL.
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  i64 i = 0;
  double r = 0;
  std::string s;
};
// One-letter makers keep the case tables below readable. Each fills just the field its kind uses
// and leaves the others at zero or empty, which same() relies on ignoring.
Val N() { return {}; }
Val I(i64 v) { return {Val::Int, v, 0, {}}; }
Val R(double v) { return {Val::Real, 0, v, {}}; }
Val T(std::string v) { return {Val::Text, 0, 0, std::move(v)}; }
Val B(std::string v) { return {Val::Blob, 0, 0, std::move(v)}; }

// Used for failure messages only. The suffix r keeps the real 1.000000r apart from the integer 1,
// but std::to_string prints six decimals, so two different reals can look alike in a message.
std::string describe(const Val &v) {
  switch (v.kind) {
    case Val::Null:
      return "NULL";
    case Val::Int:
      return std::to_string(v.i);
    case Val::Real:
      return std::to_string(v.r) + "r";
    case Val::Text:
      return "'" + v.s + "'";
    default:
      return "x'" + v.s + "'";
  }
}

// The value a cell holds, by its first type bit in NULL, integer, real, text,
// blob order (so a real that also carries its integer reads as an integer;
// tests that care look at the flags).
Val valueOf(const Mem *m) {
  // The order of these tests matters because a cell can have several type bits set. A cell flagged
  // both integer and real leaves at the second test as an integer, so the real part has to be read
  // from the cell itself.
  if (m->flags & VAL_NULL) return N();
  if (m->flags & VAL_INT) return I(m->intValue);
  if (m->flags & VAL_REAL) return R(m->realValue);
  // The length decides how much is copied, not a terminator, so zero bytes inside UTF-16 text
  // survive the copy.
  if (m->flags & VAL_TEXT) return T(std::string(m->bytes, static_cast<size_t>(m->length)));
  // A blob without a buffer has a null pointer here, which std::string must not be given; the
  // empty literal stands in for it.
  std::string bytes(m->bytes ? m->bytes : "", static_cast<size_t>(m->length));
  // A blob may keep its trailing zeros as a mere count in intValue. They are written out here, so
  // that a zeroblob of 3 compares equal to a string of three zero bytes.
  if (m->flags & VAL_ZEROTAIL) bytes.append(static_cast<size_t>(m->intValue), '\0');
  return B(bytes);
}

// Strict about kind: the integer 1 and the real 1.0 differ, and so do a text and a blob with the
// same bytes. Reals are compared with ==, without tolerance, so expected values have to be exact.
bool same(const Val &a, const Val &b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Val::Null:
      return true;
    case Val::Int:
      return a.i == b.i;
    case Val::Real:
      return a.r == b.r;
    default:
      return a.s == b.s;
  }
}

// The two ends of the 64-bit range, used below where results wrap around, as in kMax + 1 giving
// kMin.
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// ---- Fixture ----------------------------------------------------------------------

class Vm : public ::testing::Test {
 protected:
  // Opened by SetUp and closed by TearDown, so limits, hooks and flags that a test sets on it last
  // for that whole test, across renew().
  kavrel3 *db = nullptr;
  // The program under construction or running. A test that finalizes it without making a new one
  // has to set this to null, or TearDown finalizes it a second time.
  Vdbe *v = nullptr;

  void SetUp() override {
    ASSERT_EQ(kavrel3_open("vm-test.db", &db), KAVREL_OK);
    // The connection's mutex is held from here until TearDown leaves it, so the whole body of a
    // test runs inside it.
    kavrel3_mutex_enter(db->mutex);
    v = kavrel3VdbeCreate(db);
    ASSERT_NE(v, nullptr);
  }
  void TearDown() override {
    // The program has to go before its connection is closed, and the mutex has to be left before
    // the close. The allocation failure flag is cleared so that a test that provoked one does not
    // disturb the closing.
    if (v) kavrel3VdbeFinalize(v);
    db->mallocFailed = 0;
    kavrel3_mutex_leave(db->mutex);
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
  }

  // Emits instructions that put value x into register reg.
  void load(int reg, const Val &x) {
    // Every branch emits exactly one instruction. Programs with hand-counted jump targets depend
    // on that: after load(1, x) the next address is 1, whatever the kind of x.
    switch (x.kind) {
      case Val::Null:
        kavrel3VdbeAddOp2(v, OP_Null, 0, reg);
        break;
      case Val::Int:
        // Operand p1 is an int, so only values that fit into 32 bits can travel in it. Others,
        // such as kMax, go into a heap cell passed as the fourth operand.
        if (x.i >= INT32_MIN && x.i <= INT32_MAX) {
          kavrel3VdbeAddOp2(v, OP_Integer, static_cast<int>(x.i), reg);
        } else {
          // The allocation is handed over with the instruction; nothing in the tests frees it
          // afterwards.
          auto *p = static_cast<i64 *>(kavrel3_malloc(sizeof(i64)));
          *p = x.i;
          kavrel3VdbeAddOp4(v, OP_Int64, 0, reg, 0, reinterpret_cast<char *>(p), OPND_INT64);
        }
        break;
      case Val::Real: {
        auto *p = static_cast<double *>(kavrel3_malloc(sizeof(double)));
        *p = x.r;
        // As with large integers, the heap cell belongs to the program once it is passed as the
        // fourth operand.
        kavrel3VdbeAddOp4(v, OP_Real, 0, reg, 0, reinterpret_cast<char *>(p), OPND_REAL);
        break;
      }
      case Val::Text:
        // Length 0 copies the whole text (an empty one included).
        kavrel3VdbeAddOp4(v, OP_String8, 0, reg, 0, x.s.c_str(), 0);
        break;
      case Val::Blob:
        // The size is given twice: p1 tells the running instruction how long the blob is, and the
        // last argument tells the builder how many bytes to copy. Both come from the string's
        // size, so a zero byte inside does not cut the blob short.
        kavrel3VdbeAddOp4(v, OP_Blob, static_cast<int>(x.s.size()), reg, 0, x.s.c_str(),
                          static_cast<int>(x.s.size()));
        break;
    }
  }

  // Ends the program with ResultRow(first, count) and Halt.
  void finish(int first, int count) {
    // Being appended last, ResultRow gets the next free address. The hand-counted programs below
    // jump to that address to skip an alternative branch.
    kavrel3VdbeAddOp2(v, OP_ResultRow, first, count);
    kavrel3VdbeAddOp0(v, OP_Halt);
    kavrel3VdbeSetNumCols(v, count);
  }

  // Takes the register count first, whereas kavrel3VdbeMakeReady wants the variable count before
  // it. Programs made ready here have no cursors, and the call ends building: labels turn into
  // addresses.
  void ready(int registers, int variables = 0, int explain = 0) {
    kavrel3VdbeMakeReady(v, variables, registers, 0, explain);
  }

  // What the public step does around the interpreter.
  int step() {
    // A negative pc marks a program that is ready but has not started. Setting it to 0 happens
    // once per run, and so does raising the count of active statements; later calls continue after
    // the row last delivered. Halting lowers the count again.
    if (v->pc < 0) {
      v->pc = 0;
      db->activeStatementCount++;
    }
    // A program made ready for EXPLAIN is listed row by row and not executed.
    return v->explain ? kavrel3VdbeList(v) : kavrel3VdbeExec(v);
  }

  // Builds, runs and returns the single result column; fails the test
  // unless the program delivers exactly one row.
  Val runForValue(int registers, int resultRegister) {
    // Appends ResultRow and Halt, makes the program ready and steps twice: the first step has to
    // deliver the row, the second has to finish. The caller thus emits only the instructions under
    // test.
    finish(resultRegister, 1);
    ready(registers);
    EXPECT_EQ(step(), KAVREL_ROW) << (v->errorMessage ? v->errorMessage : "");
    // Value and flags are taken between the two steps, while the row is current. valueOf copies
    // the bytes, so the result outlives the program.
    Val out = valueOf(v->resultRow);
    lastFlags = v->resultRow->flags;
    EXPECT_EQ(step(), KAVREL_DONE);
    return out;
  }

  // A fresh program for the next case of a table.
  void renew() {
    // Needs a program to finalize, so v must not be null here. Limits and hooks set on the
    // connection stay in force for the new program.
    kavrel3VdbeFinalize(v);
    db->mallocFailed = 0;
    v = kavrel3VdbeCreate(db);
    ASSERT_NE(v, nullptr);
  }

  // r[3] = left op right, as the code generator emits a binary operator:
  // the right operand in r[p1], the left in r[p2].
  Val binary(int op, const Val &left, const Val &right) {
    // For 3 - 5, r[1] receives 5 and r[2] receives 3, and r[3] ends up as -2. Swapped operands
    // would go unnoticed with addition but not with subtraction, division or shifts.
    renew();
    load(1, right);
    load(2, left);
    kavrel3VdbeAddOp3(v, op, 1, 2, 3);
    return runForValue(3, 3);
  }

  // r[1] after a one-operand instruction on it.
  Val unary(int op, const Val &x, int p2 = 0, int p3 = 0) {
    // The instruction changes its register in place, so r[1] is both input and result. p2 and p3
    // are passed on for instructions that need them: AddImm with p2 = 1 adds one.
    renew();
    load(1, x);
    kavrel3VdbeAddOp3(v, op, 1, p2, p3);
    return runForValue(1, 1);
  }

  // Raw flags of the row last returned by runForValue. Tests read them where valueOf hides a
  // difference, such as a real that is flagged as an integer as well.
  u16 lastFlags = 0;
};

// ---- Builder -----------------------------------------------------------------------

TEST_F(Vm, InstructionArrayGrowsFrom51ToTwiceItsSize) {
  // Adding an instruction returns its address, so the first 51 calls answer 0 to 50 and just fill
  // the initial array. The next one forces the growth to 102.
  for (int i = 0; i < 51; i++) EXPECT_EQ(kavrel3VdbeAddOp0(v, OP_Noop), i);
  EXPECT_EQ(v->opCapacity, 51);
  EXPECT_EQ(kavrel3VdbeAddOp0(v, OP_Noop), 51);
  EXPECT_EQ(v->opCapacity, 102);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v), 52);
}

TEST_F(Vm, LabelsAreResolvedWhenTheProgramIsMadeReady) {
  // Labels are negative numbers counting down from -1, which keeps them apart from real addresses
  // in p2 until they are resolved.
  const int done = kavrel3VdbeMakeLabel(v);
  const int other = kavrel3VdbeMakeLabel(v);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(other, -2);
  const int jump = kavrel3VdbeAddOp2(v, OP_Goto, 0, done);
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);  // skipped
  // Both labels are resolved to the current address, 2, in the opposite order of their creation;
  // the order makes no difference.
  kavrel3VdbeResolveLabel(v, other);
  kavrel3VdbeResolveLabel(v, done);
  kavrel3VdbeAddOp2(v, OP_Integer, 2, 1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, jump)->p2, done);  // still symbolic
  // The jump goes from address 0 to 2 and skips the instruction that would store 1, so the result
  // 2 proves that the label was replaced correctly.
  EXPECT_EQ(runForValue(1, 1).i, 2);
  EXPECT_EQ(kavrel3VdbeGetOp(v, jump)->p2, 2);
  // The label table is released once every jump has its address.
  EXPECT_EQ(v->labels, nullptr);
}

// In a list, a negative p2 of a jump instruction stands for the entry at position -1 - p2. The
// list is added at address 2, so -1 becomes 2 + 0 = 2 and -2 becomes 2 + 1 = 3.
TEST_F(Vm, OpListJumpsAreRelativeToTheListStart) {
  kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp0(v, OP_Noop);
  const VdbeOpList list[] = {
      {OP_Noop, 0, -3, 0},   // not a jump: -3 stays
      {OP_Goto, 0, -1, 0},   // the list's first instruction
      {OP_IfNot, 1, -2, 1},  // the list's second instruction
      {OP_Integer, 7, 1, 0},
  };
  EXPECT_EQ(kavrel3VdbeAddOpList(v, 4, list), 2);
  // Whether p2 is adjusted depends on the opcode being a jump; the Noop keeps its -3 untouched.
  EXPECT_EQ(kavrel3VdbeGetOp(v, 2)->p2, -3);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 3)->p2, 2);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 4)->p2, 3);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 5)->p1, 7);
  // One past the last instruction there is nothing to return, and the answer is null instead of a
  // pointer to unused space.
  EXPECT_EQ(kavrel3VdbeGetOp(v, 6), nullptr);
  // A list longer than twice the capacity still fits.
  std::vector<VdbeOpList> many(200, VdbeOpList{OP_Noop, 0, 0, 0});
  // Six instructions exist already, so the 200 new ones start at address 6 and end before 206.
  EXPECT_EQ(kavrel3VdbeAddOpList(v, 200, many.data()), 6);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v), 206);
}

TEST_F(Vm, FourthOperandTakesCopiesOrOwnsByKind) {
  // The last argument decides ownership. Zero copies up to the terminator, a positive number
  // copies that many bytes, and the negative kinds either share the pointer, take it over or carry
  // a number in its place.
  const char text[] = "abcdef";
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, text, 0);
  VdbeOp *op = kavrel3VdbeGetOp(v, 0);
  EXPECT_EQ(op->p4Kind, OPND_DYNAMIC);
  EXPECT_NE(op->p4.z, text);
  EXPECT_STREQ(op->p4.z, "abcdef");
  kavrel3VdbeChangeP4(v, 0, text, 3);
  EXPECT_STREQ(op->p4.z, "abc");
  // Address -1 means the last instruction, here the only one. The static kind stores the caller's
  // pointer itself, so that text has to outlive the program.
  kavrel3VdbeChangeP4(v, -1, text, OPND_STATIC);
  EXPECT_EQ(op->p4.z, text);
  // The integer travels inside the pointer argument and is never dereferenced; widening it through
  // intptr_t preserves the sign.
  kavrel3VdbeChangeP4(v, 0, reinterpret_cast<const char *>(static_cast<intptr_t>(-77)), OPND_INT32);
  EXPECT_EQ(op->p4Kind, OPND_INT32);
  EXPECT_EQ(op->p4.i, -77);
  // A null operand clears the slot, whatever kind is named with it.
  kavrel3VdbeChangeP4(v, 0, nullptr, OPND_DYNAMIC);
  EXPECT_EQ(op->p4Kind, OPND_NONE);

  // A KeyInfo is copied (its sort orders into the copy) or handed over.
  alignas(KeyInfo) unsigned char space[sizeof(KeyInfo) + sizeof(CollSeq *)] = {};
  // The buffer is one collation pointer larger than the struct, for a key of two fields, and it
  // starts zeroed, so both fields have no collation.
  auto *key = reinterpret_cast<KeyInfo *>(space);
  u8 orders[2] = {0, 1};
  key->fieldCount = 2;
  key->descending = orders;
  kavrel3VdbeChangeP4(v, 0, reinterpret_cast<const char *>(key), OPND_KEYINFO);
  EXPECT_EQ(op->p4Kind, OPND_KEYINFO);
  ASSERT_NE(op->p4.keyInfo, key);
  EXPECT_EQ(op->p4.keyInfo->fieldCount, 2);
  // The sort orders must not point back to the local array, or the program would read them after
  // this function has returned.
  EXPECT_NE(op->p4.keyInfo->descending, orders);
  EXPECT_EQ(op->p4.keyInfo->descending[1], 1);

  // With the handoff kind the pointer is stored as it is, so the key has to come from the heap.
  // Once stored, its kind is the same as that of a copied key, and it is released the same way.
  auto *owned = static_cast<KeyInfo *>(kavrel3MallocZero(sizeof(KeyInfo)));
  owned->fieldCount = 1;
  kavrel3VdbeChangeP4(v, 0, reinterpret_cast<const char *>(owned), OPND_KEYINFO_HANDOFF);
  EXPECT_EQ(op->p4Kind, OPND_KEYINFO);
  EXPECT_EQ(op->p4.keyInfo, owned);  // freed with the program
}

TEST_F(Vm, ChangingOperandsOutOfRangeIsIgnored) {
  // Only address 0 exists. The three changes that follow aim at 5, -1 and 1 and must leave its
  // operands as they are; unlike ChangeP4, ChangeP2 does not take -1 for the last instruction.
  kavrel3VdbeAddOp3(v, OP_Noop, 1, 2, 3);
  kavrel3VdbeChangeP1(v, 5, 9);
  kavrel3VdbeChangeP2(v, -1, 9);
  kavrel3VdbeChangeP3(v, 1, 9);
  VdbeOp *op = kavrel3VdbeGetOp(v, 0);
  EXPECT_EQ(op->p1, 1);
  EXPECT_EQ(op->p2, 2);
  EXPECT_EQ(op->p3, 3);
  // Takes no address: it applies to the instruction added last. That is why tests call it directly
  // after adding the instruction it belongs to.
  kavrel3VdbeChangeP5(v, 0x42);
  EXPECT_EQ(op->p5, 0x42);
  // An owned operand handed to an address that does not exist is freed.
  kavrel3VdbeChangeP4(v, 7, kavrel3_mprintf("orphan"), OPND_MPRINTF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, kavrel3_mprintf("gone"), OPND_MPRINTF);
  // Turning an instruction into a Noop also drops its fourth operand, so the owned text is
  // released here and not at the end.
  kavrel3VdbeChangeToNoop(v, 1, 1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 1)->p4Kind, OPND_NONE);
  // Adding an instruction takes back an earlier expiry, since the program is being built anew.
  v->expired = 1;
  kavrel3VdbeAddOp0(v, OP_Noop);
  EXPECT_EQ(v->expired, 0);
}

TEST_F(Vm, StatementBecomesNoopUnlessSomethingMayRollItBack) {
  // The only Halt reports success, so nothing could ask for the statement's changes to be undone,
  // and making the program ready removes the instruction that prepares for that.
  kavrel3VdbeAddOp1(v, OP_Statement, 0);
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 0)->opcode, OP_Noop);

  renew();
  kavrel3VdbeAddOp1(v, OP_Statement, 0);
  // A Halt with an error code and action 2 undoes the statement's own changes, so here the
  // Statement instruction has to stay. Its mere presence in the program counts; no step is taken.
  kavrel3VdbeAddOp2(v, OP_Halt, KAVREL_CONSTRAINT, 2);
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 0)->opcode, OP_Statement);
}

TEST_F(Vm, RunTimeArraysComeFromOneBlockKeptAcrossResets) {
  kavrel3VdbeAddOp2(v, OP_Integer, 4, 3);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeAddOp3(v, OP_Function, 0, 1, 2);  // never reached; sizes the argument array
  kavrel3VdbeChangeP5(v, 4);
  // The arguments are 2 variables, 3 registers and 2 cursors. Cursors get a register each, so 3 +
  // 2 = 5 registers are reserved, and the largest argument count, 4, comes from p5 of the Function
  // instruction.
  kavrel3VdbeMakeReady(v, 2, 3, 2, 0);
  EXPECT_EQ(v->maxArgCount, 4);
  EXPECT_EQ(v->registerCount, 5);  // one register per cursor on top
  EXPECT_EQ(v->cursorCount, 2);
  EXPECT_EQ(v->variableCount, 2);
  void *block = v->runtimeBlock;
  // The cursor array lies last in the block, so its end shows whether all the arrays fit into what
  // was allocated.
  auto *end = reinterpret_cast<char *>(v->cursors + v->cursorCount);
  EXPECT_LE(end, static_cast<char *>(block) + kavrel3MallocSize(block));
  // Registers are numbered from 1, which makes 5 the highest valid index, while variables start at
  // index 0.
  EXPECT_EQ(v->registers[5].flags, VAL_NULL);
  EXPECT_EQ(v->variables[1].flags, VAL_NULL);
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(kavrel3VdbeReset(v, 0), KAVREL_OK);
  // A variable count of -1 means rewinding: the counts and the block of the first call are kept,
  // and the zeros passed for the others are not taken as new sizes.
  kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  EXPECT_EQ(v->runtimeBlock, block);
  EXPECT_EQ(v->registerCount, 5);
  // The first run stored 4 in this register; after the reset it has to be NULL again.
  EXPECT_EQ(v->registers[3].flags, VAL_NULL);
}

TEST_F(Vm, ColumnNamesOwnOrShareTheirText) {
  // Two columns have room for two names each here. The kind selects a group of two entries, so
  // kind 1 of column 0 lands at index 0 + 1 * 2 = 2.
  kavrel3VdbeSetNumCols(v, 2);
  const char *fixed = "fixed";
  // The length selects the ownership: -2 shares the caller's text, -1 takes over a heap string,
  // and a count of 0 or more copies that many bytes, so "INTEGERX" with 7 is stored as "INTEGER".
  EXPECT_EQ(kavrel3VdbeSetColName(v, 0, 0, fixed, -2), KAVREL_OK);
  EXPECT_EQ(kavrel3VdbeSetColName(v, 1, 0, kavrel3_mprintf("heap%d", 2), -1), KAVREL_OK);
  EXPECT_EQ(kavrel3VdbeSetColName(v, 0, 1, "INTEGERX", 7), KAVREL_OK);
  EXPECT_EQ(v->columnNames[0].bytes, fixed);
  EXPECT_EQ(std::string(v->columnNames[1].bytes), "heap2");
  EXPECT_EQ(v->columnNames[1].bytes, v->columnNames[1].ownedBuffer);
  EXPECT_EQ(std::string(v->columnNames[2].bytes, 7), "INTEGER");
  // The second kind of name for column 1 was not set and reads as NULL.
  EXPECT_EQ(v->columnNames[3].flags, VAL_NULL);
  kavrel3VdbeSetNumCols(v, 1);  // the old names are released
  EXPECT_EQ(v->columnNames[0].flags, VAL_NULL);
}

TEST_F(Vm, SwapExchangesProgramsButNotListPlaceOrSql) {
  // The two programs differ in length, 1 and 2 instructions, which is how the swap is recognized
  // afterwards.
  Vdbe *other = kavrel3VdbeCreate(db);
  kavrel3VdbeSetSql(v, "SELECT 1", 8);
  kavrel3VdbeSetSql(other, "SELECT 2", 8);
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);
  kavrel3VdbeAddOp2(other, OP_Integer, 2, 1);
  kavrel3VdbeAddOp2(other, OP_Integer, 3, 1);
  Vdbe *vNext = v->nextStatement;
  kavrel3VdbeSwap(v, other);
  EXPECT_EQ(v->opCount, 2);
  EXPECT_EQ(other->opCount, 1);
  EXPECT_STREQ(kavrel3_sql(v), "SELECT 1");
  EXPECT_STREQ(kavrel3_sql(other), "SELECT 2");
  // The list links stay with the objects. If they moved along, the connection's list would lose or
  // repeat a statement, and finalizing one would damage it.
  EXPECT_EQ(v->nextStatement, vNext);
  EXPECT_EQ(db->statements, other);  // created last, head of the list
  // Not held by the fixture, so the test has to finalize it before the connection closes.
  kavrel3VdbeFinalize(other);
  EXPECT_EQ(db->statements, v);
}

// ---- EXPLAIN -----------------------------------------------------------------------

TEST_F(Vm, ExplainListsOneRowOfEightColumnsPerInstruction) {
  kavrel3VdbeAddOp3(v, OP_Integer, 5, 1, 0);
  kavrel3VdbeChangeP5(v, 0x1f);
  ready(1, 0, 1);
  // Only one register was asked for, but a listing needs room for its own row of eight columns, so
  // the count is raised.
  EXPECT_EQ(v->registerCount, 10);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_EQ(v->resultColumnCount, 8);
  Mem *row = v->resultRow;
  // The columns are the address, the opcode name, p1 to p3, the fourth operand as text, p5 in
  // hexadecimal, and a last one that is NULL here. An instruction without a fourth operand shows
  // an empty text, not NULL.
  EXPECT_TRUE(same(valueOf(&row[0]), I(0)));
  EXPECT_TRUE(same(valueOf(&row[1]), T("Integer")));
  EXPECT_TRUE(same(valueOf(&row[2]), I(5)));
  EXPECT_TRUE(same(valueOf(&row[3]), I(1)));
  EXPECT_TRUE(same(valueOf(&row[4]), I(0)));
  EXPECT_TRUE(same(valueOf(&row[5]), T("")));
  EXPECT_TRUE(same(valueOf(&row[6]), T("1f")));
  EXPECT_TRUE(same(valueOf(&row[7]), N()));
  EXPECT_EQ(row[1].type, KAVREL_TEXT);
  EXPECT_EQ(row[7].type, KAVREL_NULL);
  EXPECT_EQ(step(), KAVREL_DONE);
}

TEST_F(Vm, ExplainRendersEachKindOfFourthOperand) {
  // The collations and the function definition are borrowed by the program, not copied. They live
  // on this test's stack.
  CollSeq binary{
      const_cast<char *>("BINARY"), KAVREL_UTF8, KAVREL_COLL_BINARY, nullptr, binCollFunc, nullptr};
  CollSeq nocase{const_cast<char *>("NOCASE"), KAVREL_UTF8, KAVREL_COLL_NOCASE, nullptr,
                 nocaseCollatingFunc,          nullptr};
  CollSeq longName{
      const_cast<char *>("A_VERY_LONG_COLLATION"), KAVREL_UTF8, 0, nullptr, binCollFunc, nullptr};
  char fname[] = "substr";
  FunctionDef def{};
  def.argCount = 3;
  def.name = fname;

  // Builds a key in one allocation: the struct, then n collation pointers, then n sort order
  // bytes. Because descending points into the same block, freeing the key releases everything.
  // Without sort orders descending stays null.
  auto keyInfo = [](std::vector<CollSeq *> colls, std::vector<u8> desc) {
    const int n = static_cast<int>(colls.size());
    auto *k = static_cast<KeyInfo *>(
        kavrel3MallocZero(static_cast<int>(sizeof(KeyInfo) + n * sizeof(CollSeq *) + n)));
    k->fieldCount = n;
    CollSeq **slots = k->collations;
    for (int i = 0; i < n; i++) slots[i] = colls[static_cast<size_t>(i)];
    if (!desc.empty()) {
      // The bytes start just behind the n pointer slots, which the extra n in the allocated size
      // leaves room for.
      k->descending = reinterpret_cast<u8 *>(slots + n);
      std::memcpy(k->descending, desc.data(), desc.size());
    }
    return reinterpret_cast<const char *>(k);
  };
  auto *i64p = static_cast<i64 *>(kavrel3_malloc(sizeof(i64)));
  *i64p = -9000000000LL;
  auto *realp = static_cast<double *>(kavrel3_malloc(sizeof(double)));
  *realp = 1.0 / 3;
  // Passed on as an owned operand below, like the two heap numbers above; the test does not free
  // any of them.
  Mem *mem = kavrel3ValueNew(db);
  kavrel3VdbeMemSetStr(mem, "dflt", -1, KAVREL_UTF8, KAVREL_TRANSIENT);

  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, keyInfo({&binary, &nocase}, {0, 1}), OPND_KEYINFO_HANDOFF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, keyInfo({nullptr, &binary}, {}), OPND_KEYINFO_HANDOFF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, keyInfo({&nocase, &binary, &nocase}, {}),
                    OPND_KEYINFO_HANDOFF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, keyInfo({&longName}, {1}), OPND_KEYINFO_HANDOFF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0,
                    keyInfo({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {}),
                    OPND_KEYINFO_HANDOFF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(&nocase), OPND_COLLSEQ);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(static_cast<intptr_t>(-42)),
                    OPND_INT32);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(i64p), OPND_INT64);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(realp), OPND_REAL);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<const char *>(mem), OPND_MEM);
  kavrel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, "a text operand longer than thirty-two bytes", 0);
  // One text per instruction, in the order they were added. A minus sign marks a descending field
  // and nil a missing collation. Long keys are shortened: a name that no longer fits becomes
  // "...", and further nil entries are left out. A plain text operand is shown in full.
  const char *expected[] = {
      "keyinfo(2,BINARY,-NOCASE)",
      "keyinfo(2,nil,BINARY)",
      "keyinfo(3,NOCASE,BINARY,...)",
      "keyinfo(1,...)",
      "keyinfo(6,nil,nil,nil,nil)",
      "substr(3)",
      "collseq(NOCASE)",
      "-42",
      "-9000000000",
      "0.3333333333333333",
      "dflt",
      "a text operand longer than thirty-two bytes",
  };
  ready(1, 0, 1);
  for (const char *want : expected) {
    ASSERT_EQ(step(), KAVREL_ROW);
    EXPECT_TRUE(same(valueOf(&v->resultRow[5]), T(want)))
        << want << " / " << describe(valueOf(&v->resultRow[5]));
  }
  EXPECT_EQ(step(), KAVREL_DONE);
  // The operands above live in this frame: the program goes first.
  kavrel3VdbeFinalize(v);
  // Tells TearDown that there is nothing left to finalize.
  v = nullptr;
}

TEST_F(Vm, ExplainQueryPlanListsOnlyExplainInstructions) {
  kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp4(v, OP_Explain, 0, 1, 0, "TABLE t", 0);
  // This jump leads back to address 0 and would loop for ever if it were executed. The listing
  // only walks through the instructions and passes over it.
  kavrel3VdbeAddOp0(v, OP_Goto);
  kavrel3VdbeAddOp4(v, OP_Explain, 1, 2, 0, "TABLE u WITH INDEX i", 0);
  kavrel3VdbeAddOp0(v, OP_Halt);
  // Mode 2 selects the query plan: a row has the three columns p1, p2 and the text of the fourth
  // operand, and instructions other than Explain give no row.
  ready(1, 0, 2);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_EQ(v->resultColumnCount, 3);
  EXPECT_TRUE(same(valueOf(&v->resultRow[0]), I(0)));
  EXPECT_TRUE(same(valueOf(&v->resultRow[1]), I(1)));
  EXPECT_TRUE(same(valueOf(&v->resultRow[2]), T("TABLE t")));
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_TRUE(same(valueOf(&v->resultRow[2]), T("TABLE u WITH INDEX i")));
  EXPECT_EQ(step(), KAVREL_DONE);
}

TEST_F(Vm, ExplainAnswersMisuseWhenNotRunningAndStopsWhenInterrupted) {
  kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp0(v, OP_Noop);
  // The program has not been made ready yet, so there is no run to list.
  EXPECT_EQ(kavrel3VdbeList(v), KAVREL_MISUSE);
  ready(1, 0, 1);
  ASSERT_EQ(step(), KAVREL_ROW);
  // The flag is set between two rows, so the second call notices it although an instruction is
  // still left to list.
  kavrel3_interrupt(db);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_INTERRUPT);
  EXPECT_STREQ(v->errorMessage, "interrupted");
  // The flag belongs to the connection, and the fixture's step() does not clear it, so the test
  // has to.
  db->interrupted = 0;
}

// ---- Control flow --------------------------------------------------------------------

TEST_F(Vm, CountingLoopDeliversEveryRowThenHalts) {
  // r1 = 0; r2 = 5; loop: r1 += 1; row r1; if r1 < r2 goto loop
  kavrel3VdbeAddOp2(v, OP_Integer, 0, 1);
  // The limit is the p1 operand of Lt and the counter is its p3, and the jump is taken while r[p3]
  // < r[p1]. After the fifth row 5 < 5 is false and the program falls through to Halt.
  kavrel3VdbeAddOp2(v, OP_Integer, 5, 2);
  const int loop = kavrel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  kavrel3VdbeAddOp3(v, OP_Lt, 2, loop, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, 1);
  ready(2);
  for (int i = 1; i <= 5; i++) {
    ASSERT_EQ(step(), KAVREL_ROW);
    EXPECT_EQ(v->resultRow->intValue, i);
    EXPECT_EQ(v->resultRow->type, KAVREL_INTEGER);
    // The generation number has to be odd each time a row is handed out.
    EXPECT_EQ(v->cacheGeneration % 2, 1);
  }
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(v->rowsReturned, 5);
  EXPECT_EQ(v->magic, VDBE_MAGIC_HALT);
  // Halting takes back the count that step() raised when the run began.
  EXPECT_EQ(db->activeStatementCount, 0);
}

TEST_F(Vm, GosubReturnsToTheInstructionAfterIt) {
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);
  // Gosub keeps its return address in the register named by p1, here register 0, and Return reads
  // the same one. Both calls can share it because the first has returned before the second starts:
  // 1 + 10 + 10 = 21.
  kavrel3VdbeAddOp2(v, OP_Gosub, 0, 5);
  kavrel3VdbeAddOp2(v, OP_Gosub, 0, 5);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeAddOp2(v, OP_AddImm, 1, 10);  // 5: the subroutine
  kavrel3VdbeAddOp0(v, OP_Return);
  kavrel3VdbeSetNumCols(v, 1);
  ready(1);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_EQ(v->resultRow->intValue, 21);
}

TEST_F(Vm, ConditionalJumps) {
  // For If and IfNot, p3 decides what NULL does: 0 falls through, anything else jumps. If looks at
  // a real as a real, so 0.5 counts as true, unlike in the And, Or and Not tests further down.
  struct Case {
    int op;
    Val x;
    int p3;
    bool jumps;
  } cases[] = {
      {OP_If, I(2), 0, true},     {OP_If, I(0), 0, false},        {OP_If, R(0.5), 0, true},
      {OP_If, T("0"), 0, false},  {OP_If, N(), 0, false},         {OP_If, N(), 1, true},
      {OP_IfNot, I(0), 0, true},  {OP_IfNot, I(3), 0, false},     {OP_IfNot, N(), 0, false},
      {OP_IfNot, N(), 1, true},   {OP_NotNull, I(0), 0, true},    {OP_NotNull, N(), 0, false},
      {OP_IsNull, N(), 0, true},  {OP_IsNull, T(""), 0, false},   {OP_IfPos, I(1), 0, true},
      {OP_IfPos, I(0), 0, false}, {OP_IfNeg, I(-1), 0, true},     {OP_IfNeg, I(0), 0, false},
      {OP_IfZero, I(0), 0, true}, {OP_IfZero, I(kMin), 0, false},
  };
  // The layout is fixed: load at 0, the jump at 1, the "not taken" path at 2 and 3, the "taken"
  // path at 4 and ResultRow at 5. An added instruction would shift the targets 4 and 5.
  for (const Case &c : cases) {
    renew();
    load(1, c.x);
    kavrel3VdbeAddOp3(v, c.op, 1, 4, c.p3);
    kavrel3VdbeAddOp2(v, OP_Integer, 0, 2);
    kavrel3VdbeAddOp2(v, OP_Goto, 0, 5);
    kavrel3VdbeAddOp2(v, OP_Integer, 1, 2);  // 4
    EXPECT_EQ(runForValue(2, 2).i, c.jumps ? 1 : 0)
        << kavrel3OpcodeName(c.op) << " " << describe(c.x);
  }
}

TEST_F(Vm, IsNullExaminesP3Registers) {
  // With p3 = 3 the instruction looks at r[1] to r[3] and jumps when one of them is NULL. Position
  // 0 is the control case without any NULL.
  for (int nullAt : {0, 1, 2, 3}) {
    renew();
    for (int r = 1; r <= 3; r++) load(r, r == nullAt ? N() : I(r));
    kavrel3VdbeAddOp3(v, OP_IsNull, 1, 6, 3);
    kavrel3VdbeAddOp2(v, OP_Integer, 0, 4);
    kavrel3VdbeAddOp2(v, OP_Goto, 0, 7);
    kavrel3VdbeAddOp2(v, OP_Integer, 1, 4);  // 6
    EXPECT_EQ(runForValue(4, 4).i, nullAt ? 1 : 0) << nullAt;
  }
}

TEST_F(Vm, MustBeIntAndForceInt) {
  // With p3 = 0 ForceInt gives the smallest integer not below the value, with p3 = 1 the smallest
  // one above it: 3.0 gives 3 or 4, and -2.5 gives -2 either way. For kMax the next integer wraps
  // to kMin.
  struct Case {
    int op;
    Val x;
    int p3;
    bool jumps;
    i64 result;
  } cases[] = {
      {OP_MustBeInt, T("12"), 0, false, 12},  {OP_MustBeInt, R(12.0), 0, false, 12},
      {OP_MustBeInt, R(2.5), 0, true, 0},     {OP_MustBeInt, T("x"), 0, true, 0},
      {OP_ForceInt, R(2.5), 0, false, 3},     {OP_ForceInt, R(-2.5), 0, false, -2},
      {OP_ForceInt, R(3.0), 1, false, 4},     {OP_ForceInt, R(3.0), 0, false, 3},
      {OP_ForceInt, R(-2.5), 1, false, -2},   {OP_ForceInt, I(7), 1, false, 8},
      {OP_ForceInt, I(kMax), 1, false, kMin}, {OP_ForceInt, T("9"), 0, false, 9},
      {OP_ForceInt, T("x"), 0, true, 0},      {OP_ForceInt, N(), 0, true, 0},
  };
  for (const Case &c : cases) {
    renew();
    load(1, c.x);
    kavrel3VdbeAddOp3(v, c.op, 1, 4, c.p3);
    kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    kavrel3VdbeAddOp0(v, OP_Halt);
    kavrel3VdbeAddOp2(v, OP_Integer, -1, 1);  // 4
    // The program has two ResultRow instructions, the one at address 2 for the converted value and
    // the one appended here, which is reached only through the jump to 4 and delivers -1.
    Val got = runForValue(1, 1);
    if (c.jumps) {
      EXPECT_TRUE(same(got, I(-1))) << describe(c.x);
    } else {
      EXPECT_TRUE(same(got, I(c.result))) << describe(c.x) << " gave " << describe(got);
      // Compares all flags, not just the integer bit, so no text or real may remain attached to
      // the converted value.
      EXPECT_EQ(lastFlags, VAL_INT);
    }
  }
}

TEST_F(Vm, MustBeIntWithoutJumpAbortsWithMismatch) {
  load(1, T("abc"));
  // A p2 of 0 names no jump target, so a value that cannot be converted ends the run.
  kavrel3VdbeAddOp2(v, OP_MustBeInt, 1, 0);
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  // A failing step answers the general error code only. The exact code waits in resultCode, and
  // reset returns it and passes it to the connection.
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_MISMATCH);
  EXPECT_STREQ(v->errorMessage, "datatype mismatch");
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_MISMATCH);
  EXPECT_EQ(kavrel3_errcode(db), KAVREL_MISMATCH);
  EXPECT_STREQ(kavrel3_errmsg(db), "datatype mismatch");
}

// ---- Register moves -------------------------------------------------------------------

TEST_F(Vm, MoveCopyAndShallowCopy) {
  load(1, T("hello"));
  // Three ways to pass on r[1]: r[2] gets its own buffer, r[3] points to the same bytes, and the
  // Move then carries the private buffer from r[2] to r[4], leaving r[2] NULL.
  kavrel3VdbeAddOp2(v, OP_Copy, 1, 2);
  kavrel3VdbeAddOp2(v, OP_SCopy, 1, 3);
  kavrel3VdbeAddOp2(v, OP_Move, 2, 4);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 4);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, 4);
  ready(4);
  ASSERT_EQ(step(), KAVREL_ROW);
  Mem *r = v->resultRow;
  EXPECT_TRUE(same(valueOf(&r[0]), T("hello")));
  EXPECT_TRUE(same(valueOf(&r[1]), N()));  // moved away
  EXPECT_TRUE(same(valueOf(&r[2]), T("hello")));
  EXPECT_TRUE(same(valueOf(&r[3]), T("hello")));
  EXPECT_EQ(r[2].bytes, r[0].bytes);  // by reference
  EXPECT_NE(r[3].bytes, r[0].bytes);  // the private copy moved into r4
  // The buffer itself changed hands: r[4] now owns the bytes it points to, and no second copy was
  // made.
  EXPECT_EQ(r[3].bytes, r[3].ownedBuffer);
}

TEST_F(Vm, VariableSharesTheBoundValue) {
  // Variables are numbered from 1 in p1, but the array starts at 0, so this reads variables[0].
  kavrel3VdbeAddOp2(v, OP_Variable, 1, 1);
  finish(1, 1);
  ready(1, 1);
  // Binding has to wait until after ready(), which creates the variable array.
  kavrel3VdbeMemSetStr(&v->variables[0], "bound", -1, KAVREL_UTF8, KAVREL_TRANSIENT);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_TRUE(same(valueOf(v->resultRow), T("bound")));
  EXPECT_EQ(v->resultRow->bytes, v->variables[0].bytes);
  // The register only borrows the text, so it is flagged as not owning it, and the binding stays
  // the one to release it.
  EXPECT_TRUE(v->resultRow->flags & VAL_STATIC);
}

TEST_F(Vm, String8BecomesStringOnItsFirstRun) {
  load(1, T("once"));
  // The load above is the first instruction of the program.
  const int addr = 0;
  finish(1, 1);
  ready(1);
  ASSERT_EQ(step(), KAVREL_ROW);
  // The instruction rewrites itself: the length, 4 for "once", is stored in p1, so later runs need
  // not measure the text again. The second run below has to give the same value through the
  // rewritten form.
  EXPECT_EQ(kavrel3VdbeGetOp(v, addr)->opcode, OP_String);
  EXPECT_EQ(kavrel3VdbeGetOp(v, addr)->p1, 4);
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(kavrel3VdbeReset(v, 0), KAVREL_OK);
  kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_TRUE(same(valueOf(v->resultRow), T("once")));
}

TEST_F(Vm, TextLongerThanTheLimitIsTooBig) {
  // Set before the run. The text is one byte longer than allowed, and it is the running
  // instruction that refuses it, not the builder.
  kavrel3_limit(db, KAVREL_LIMIT_LENGTH, 3);
  load(1, T("four"));
  finish(1, 1);
  ready(1);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_TOOBIG);
  EXPECT_STREQ(v->errorMessage, "string or blob too big");
}

// ---- Arithmetic ------------------------------------------------------------------------

struct BinaryCase {
  int op;
  Val left, right, result;
  // Set for text operands with whole results: "3" + 2 gives the real 5.0 flagged as an integer
  // too, while "1.5" + 1 stays a pure real.
  bool alsoInteger = false;  // a real result that also carries its integer
};

TEST_F(Vm, ArithmeticEdgeCases) {
  // Integer results wrap around in 64 bits: kMax * 2 gives -2. The remainder has the sign of the
  // left operand. Reals are truncated first: 7.9 % 2.5 becomes 7 % 2 = 1.0, and 1.0 % 0.4 becomes
  // 1 % 0, which is NULL. Results that are not a number, such as infinity minus infinity, are
  // NULL, but overflow to infinity is kept.
  const BinaryCase cases[] = {
      {OP_Add, I(2), I(3), I(5)},
      {OP_Add, I(kMax), I(1), I(kMin)},
      {OP_Subtract, I(kMin), I(1), I(kMax)},
      {OP_Subtract, I(3), I(5), I(-2)},
      {OP_Multiply, I(kMax), I(2), I(-2)},
      {OP_Multiply, I(kMin), I(-1), I(kMin)},
      {OP_Divide, I(kMin), I(-1), I(kMin)},
      {OP_Divide, I(7), I(-1), I(-7)},
      {OP_Divide, I(-7), I(2), I(-3)},
      {OP_Divide, I(7), I(0), N()},
      {OP_Remainder, I(kMin), I(-1), I(0)},
      {OP_Remainder, I(7), I(-1), I(0)},
      {OP_Remainder, I(-7), I(2), I(-1)},
      {OP_Remainder, I(7), I(-2), I(1)},
      {OP_Remainder, I(7), I(0), N()},
      {OP_Divide, I(7), R(2.0), R(3.5)},
      {OP_Add, T("3"), I(2), R(5.0), true},
      {OP_Multiply, T("2"), T("3"), R(6.0), true},
      {OP_Add, T("1.5"), I(1), R(2.5)},
      {OP_Add, R(1.5), R(1.5), R(3.0)},
      {OP_Divide, R(1.0), R(0.0), N()},
      {OP_Divide, I(1), T("abc"), N()},
      {OP_Remainder, R(7.9), R(2.5), R(1.0)},
      {OP_Remainder, R(5.5), R(-1.2), R(0.0)},
      {OP_Remainder, R(1.0), R(0.4), N()},
      {OP_Subtract, R(HUGE_VAL), R(HUGE_VAL), N()},
      {OP_Multiply, R(HUGE_VAL), I(0), N()},
      {OP_Multiply, R(1e308), R(10), R(HUGE_VAL)},
  };
  for (const BinaryCase &c : cases) {
    Val got = binary(c.op, c.left, c.right);
    // Built before the checks because several of them share it. It includes the flags, since a
    // wrong flag can go with a right value.
    const std::string what = std::string(kavrel3OpcodeName(c.op)) + " " + describe(c.left) + ", " +
                             describe(c.right) + " gave " + describe(got) + " flags " +
                             std::to_string(lastFlags);
    if (c.alsoInteger) {
      EXPECT_EQ(lastFlags & (VAL_INT | VAL_REAL), VAL_INT | VAL_REAL) << what;
      // valueOf reports such a cell as an integer, so the integer part is compared with the
      // expected real.
      EXPECT_EQ(got.i, static_cast<i64>(c.result.r)) << what;
    } else if (c.result.kind == Val::Real) {
      EXPECT_EQ(lastFlags & (VAL_INT | VAL_REAL), VAL_REAL) << what;
      // The registers keep their contents after the program has halted, until renew() discards it,
      // so the real can still be read here.
      EXPECT_EQ(valueOf(v->registers + 3).kind, Val::Real) << what;
      EXPECT_EQ(v->registers[3].realValue, c.result.r) << what;
    } else {
      EXPECT_TRUE(same(got, c.result)) << what;
    }
  }
}

// Shift counts are taken modulo 64: shifting 256 right by 66 shifts by 2 and gives 64, and
// shifting 1 left by 64 leaves it alone. A right shift keeps the sign. Text and reals become
// integers first, so "6" & 3.7 is 6 & 3 = 2.
TEST_F(Vm, BitOperations) {
  const BinaryCase cases[] = {
      {OP_BitAnd, I(12), I(10), I(8)},       {OP_BitOr, I(12), I(10), I(14)},
      {OP_ShiftLeft, I(1), I(64), I(1)},     {OP_ShiftLeft, I(1), I(63), I(kMin)},
      {OP_ShiftLeft, I(-1), I(4), I(-16)},   {OP_ShiftRight, I(-8), I(1), I(-4)},
      {OP_ShiftRight, I(256), I(66), I(64)}, {OP_BitAnd, T("6"), R(3.7), I(2)},
  };
  for (const BinaryCase &c : cases) {
    Val got = binary(c.op, c.left, c.right);
    EXPECT_TRUE(same(got, c.result)) << kavrel3OpcodeName(c.op) << " " << describe(c.left) << " "
                                     << describe(c.right) << " gave " << describe(got);
  }
  EXPECT_TRUE(same(unary(OP_BitNot, I(5)), I(-6)));
  EXPECT_TRUE(same(unary(OP_BitNot, T("0")), I(-1)));
  // AddImm adds its p2 to the register, wrapping past the largest integer and converting text
  // first.
  EXPECT_TRUE(same(unary(OP_AddImm, I(kMax), 1), I(kMin)));
  EXPECT_TRUE(same(unary(OP_AddImm, T("4"), -5), I(-1)));
}

// The larger value ends up in the register named by p1; r[2] is only read.
TEST_F(Vm, MemMaxKeepsTheLargerInteger) {
  for (auto [a, b, want] : {std::tuple{3, 9, 9}, std::tuple{9, 3, 9}, std::tuple{-1, -1, -1}}) {
    renew();
    load(1, I(a));
    load(2, I(b));
    kavrel3VdbeAddOp2(v, OP_MemMax, 1, 2);
    EXPECT_EQ(runForValue(2, 1).i, want);
  }
}

TEST_F(Vm, ConcatRendersNumbersAndChecksTheLimit) {
  const BinaryCase cases[] = {
      {OP_Concat, I(1), T("a"), T("1a")},
      {OP_Concat, T("ab"), T(""), T("ab")},
      {OP_Concat, R(1.5), T("x"), T("1.5x")},
      {OP_Concat, B("ab"), T("c"), T("abc")},
  };
  for (const BinaryCase &c : cases) {
    Val got = binary(c.op, c.left, c.right);
    EXPECT_TRUE(same(got, c.result)) << describe(got);
    // Even when both operands are a number or a blob, the result is plain text without a second
    // type bit.
    EXPECT_EQ(lastFlags & VAL_TYPE_MASK, VAL_TEXT);
  }
  // Into its own left operand (the buffer grows in place), and with itself.
  renew();
  load(1, T("-tail"));
  load(2, T("head"));
  // The first instruction turns r[2] into "head-tail". In the second, r[2] is left operand, right
  // operand and target at once, so the source bytes must stay readable while the buffer grows.
  kavrel3VdbeAddOp3(v, OP_Concat, 1, 2, 2);
  kavrel3VdbeAddOp3(v, OP_Concat, 2, 2, 2);
  EXPECT_TRUE(same(runForValue(2, 2), T("head-tailhead-tail")));

  renew();
  // Each text fits the limit of 5, but the joined one has 6 bytes. This case comes last because
  // the limit stays on the connection.
  kavrel3_limit(db, KAVREL_LIMIT_LENGTH, 5);
  load(1, T("abc"));
  load(2, T("def"));
  kavrel3VdbeAddOp3(v, OP_Concat, 1, 2, 3);
  finish(3, 1);
  ready(3);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_TOOBIG);
  EXPECT_STREQ(v->errorMessage, "string or blob too big");
}

// ---- NULL and logic ------------------------------------------------------------------------

TEST_F(Vm, EveryBinaryOperatorGivesNullForANullOperand) {
  // Tried with NULL on either side, and with a text as the other operand, so that NULL wins before
  // any conversion takes place.
  for (int op : {OP_Add, OP_Subtract, OP_Multiply, OP_Divide, OP_Remainder, OP_BitAnd, OP_BitOr,
                 OP_ShiftLeft, OP_ShiftRight, OP_Concat}) {
    EXPECT_TRUE(same(binary(op, N(), I(1)), N())) << kavrel3OpcodeName(op);
    EXPECT_TRUE(same(binary(op, T("1"), N()), N())) << kavrel3OpcodeName(op);
  }
  // One-operand instructions, the casts included, leave NULL as it is.
  for (int op : {OP_Not, OP_BitNot, OP_ToText, OP_ToBlob, OP_ToNumeric, OP_ToInt, OP_ToReal,
                 OP_RealAffinity}) {
    EXPECT_TRUE(same(unary(op, N()), N())) << kavrel3OpcodeName(op);
  }
}

TEST_F(Vm, AndOrFollowThreeValuedLogic) {
  // The positions in this array are the indexes into both tables.
  const Val operands[] = {I(0), I(1), N()};
  // Indexed [left][right] with 0 false, 1 true, 2 NULL.
  const int andTable[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
  const int orTable[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) {
      for (int op : {OP_And, OP_Or}) {
        const int want = op == OP_And ? andTable[a][b] : orTable[a][b];
        Val got = binary(op, operands[a], operands[b]);
        EXPECT_TRUE(same(got, want == 2 ? N() : I(want)))
            << kavrel3OpcodeName(op) << " " << a << " " << b << " gave " << describe(got);
      }
    }
  }
  // Any non-zero integer value is true; a real is taken by its integer value.
  EXPECT_TRUE(same(binary(OP_And, T("7"), R(2.5)), I(1)));
  // 0.5 is cut to 0 and so counts as false here; NOT 0.5 below gives 1 for the same reason.
  EXPECT_TRUE(same(binary(OP_Or, R(0.5), I(0)), I(0)));
  EXPECT_TRUE(same(unary(OP_Not, I(0)), I(1)));
  EXPECT_TRUE(same(unary(OP_Not, I(-3)), I(0)));
  EXPECT_TRUE(same(unary(OP_Not, R(0.5)), I(1)));
}

// ---- Comparison ----------------------------------------------------------------------------

class Compare : public Vm {
 protected:
  // 1 when the comparison in3 op in1 jumps (or stores 1), 0 when it falls
  // through (or stores 0), -1 when it stores NULL.
  int compare(int op, const Val &left, const Val &right, int p5 = 0,
              const CollSeq *coll = nullptr) {
    // The left operand sits in r[3] and the right one in r[1], matching in3 op in1. r[2] receives
    // the outcome: straight from the instruction in store mode, otherwise as 0 or 1 from the
    // branch the jump selects.
    renew();
    load(1, right);
    load(3, left);
    const bool store = (p5 & CMP_STOREP2) != 0;
    // p2 means a register in store mode and an address otherwise. Address 5 is correct because the
    // two loads take 0 and 1, the comparison 2 and the "not taken" path 3 and 4.
    kavrel3VdbeAddOp4(v, op, 1, store ? 2 : 5, 3, reinterpret_cast<const char *>(coll),
                      OPND_COLLSEQ);
    // p5 carries the flags and the affinity letter together, which is why callers combine them
    // with a bitwise or.
    kavrel3VdbeChangeP5(v, static_cast<u8>(p5));
    if (!store) {
      kavrel3VdbeAddOp2(v, OP_Integer, 0, 2);
      kavrel3VdbeAddOp2(v, OP_Goto, 0, 6);
      kavrel3VdbeAddOp2(v, OP_Integer, 1, 2);  // 5
    }
    Val got = runForValue(3, 2);
    return got.kind == Val::Null ? -1 : static_cast<int>(got.i);
  }
};

// Checks each of the 144 ordered pairs with six operators, as a jump and as a stored result.
// Expected answers come from the ranks: numbers sort before text and text before blobs, whatever
// the bytes, and 1 and 1.0 share a rank because they are equal.
TEST_F(Compare, TotalOrderNumbersTextBlob) {
  struct Ranked {
    Val x;
    int rank;
  } values[] = {
      {I(kMin), 0}, {R(-1.5), 1}, {I(1), 2},    {R(1.0), 2}, {R(2.5), 3}, {I(3), 4},
      {T("A"), 5},  {T("a"), 6},  {T("ab"), 7}, {T("b"), 8}, {B("A"), 9}, {B("ab"), 10},
  };
  const int ops[] = {OP_Eq, OP_Ne, OP_Lt, OP_Le, OP_Gt, OP_Ge};
  for (const Ranked &l : values) {
    for (const Ranked &r : values) {
      for (int op : ops) {
        bool want = false;
        switch (op) {
          case OP_Eq:
            want = l.rank == r.rank;
            break;
          case OP_Ne:
            want = l.rank != r.rank;
            break;
          case OP_Lt:
            want = l.rank < r.rank;
            break;
          case OP_Le:
            want = l.rank <= r.rank;
            break;
          case OP_Gt:
            want = l.rank > r.rank;
            break;
          default:
            want = l.rank >= r.rank;
            break;
        }
        // A fatal assertion, so that an error in the ordering stops at the first bad pair instead
        // of reporting hundreds.
        ASSERT_EQ(compare(op, l.x, r.x), want ? 1 : 0)
            << describe(l.x) << " " << kavrel3OpcodeName(op) << " " << describe(r.x);
        ASSERT_EQ(compare(op, l.x, r.x, CMP_STOREP2), want ? 1 : 0);
      }
    }
  }
}

// Without flags a NULL operand makes the comparison fall through, even for Ne and for NULL against
// NULL. JUMPIFNULL turns that into a jump, STOREP2 stores NULL and takes precedence over
// JUMPIFNULL, and NULLEQ treats NULL as an ordinary value equal only to itself.
TEST_F(Compare, NullOperandsFollowTheFlags) {
  for (int op : {OP_Eq, OP_Ne, OP_Lt, OP_Le, OP_Gt, OP_Ge}) {
    EXPECT_EQ(compare(op, N(), I(1)), 0) << kavrel3OpcodeName(op);
    EXPECT_EQ(compare(op, I(1), N()), 0);
    EXPECT_EQ(compare(op, N(), N()), 0);
    EXPECT_EQ(compare(op, N(), I(1), CMP_JUMPIFNULL), 1);
    EXPECT_EQ(compare(op, I(1), N(), CMP_STOREP2), -1);
    EXPECT_EQ(compare(op, N(), N(), CMP_STOREP2 | CMP_JUMPIFNULL), -1);
  }
  EXPECT_EQ(compare(OP_Eq, N(), N(), CMP_NULLEQ), 1);
  EXPECT_EQ(compare(OP_Eq, N(), I(0), CMP_NULLEQ), 0);
  EXPECT_EQ(compare(OP_Ne, I(0), N(), CMP_NULLEQ), 1);
  EXPECT_EQ(compare(OP_Ne, N(), N(), CMP_NULLEQ | CMP_STOREP2), 0);
  EXPECT_EQ(compare(OP_Eq, T("x"), T("x"), CMP_NULLEQ | CMP_STOREP2), 1);
}

TEST_F(Compare, AffinityAndCollationApplyToBothOperands) {
  // With no affinity nothing is converted, and a text never equals a number.
  EXPECT_EQ(compare(OP_Eq, T("10"), I(10)), 0);
  EXPECT_EQ(compare(OP_Eq, T("10"), I(10), AFFINITY_NUMERIC), 1);
  EXPECT_EQ(compare(OP_Eq, I(10), T("10"), AFFINITY_TEXT), 1);
  // As numbers 9 < 10 holds; as text, tested next, "9" sorts after "10" because its first byte is
  // larger.
  EXPECT_EQ(compare(OP_Lt, T("9"), T("10"), AFFINITY_NUMERIC | CMP_STOREP2), 1);
  EXPECT_EQ(compare(OP_Lt, T("9"), T("10"), AFFINITY_NONE | CMP_STOREP2), 0);
  CollSeq nocase{const_cast<char *>("NOCASE"), KAVREL_UTF8, KAVREL_COLL_NOCASE, nullptr,
                 nocaseCollatingFunc,          nullptr};
  EXPECT_EQ(compare(OP_Eq, T("ABC"), T("abc")), 0);
  EXPECT_EQ(compare(OP_Eq, T("ABC"), T("abc"), 0, &nocase), 1);
  // Ignoring case, "ab" is a prefix of "ABC", and the shorter text sorts first.
  EXPECT_EQ(compare(OP_Lt, T("ab"), T("ABC"), 0, &nocase), 1);
}

// ---- Casts -----------------------------------------------------------------------------------

TEST_F(Vm, CastsInEveryDirection) {
  // ToInt and ToReal take the longest numeric start of a text, so "12abc" gives 12 and "x" gives
  // 0. ToNumeric yields an integer when the value is whole, hence "1e3" gives 1000. A real too
  // large for an integer becomes kMin. RealAffinity converts integers only and leaves the text "4"
  // alone.
  struct Case {
    int op;
    Val in, out;
  } cases[] = {
      {OP_ToText, I(5), T("5")},         {OP_ToText, R(1.5), T("1.5")},
      {OP_ToText, B("ab"), T("ab")},     {OP_ToText, T("x"), T("x")},
      {OP_ToBlob, I(5), B("5")},         {OP_ToBlob, R(2.5), B("2.5")},
      {OP_ToBlob, T("ab"), B("ab")},     {OP_ToBlob, B("cd"), B("cd")},
      {OP_ToNumeric, T("12"), I(12)},    {OP_ToNumeric, T("12.5"), R(12.5)},
      {OP_ToNumeric, T("1e3"), I(1000)}, {OP_ToNumeric, B("7"), I(7)},
      {OP_ToNumeric, R(2.5), R(2.5)},    {OP_ToNumeric, I(7), I(7)},
      {OP_ToInt, R(2.9), I(2)},          {OP_ToInt, R(-2.9), I(-2)},
      {OP_ToInt, T("12abc"), I(12)},     {OP_ToInt, B("34"), I(34)},
      {OP_ToInt, R(1e19), I(kMin)},      {OP_ToInt, T("x"), I(0)},
      {OP_ToReal, I(3), R(3.0)},         {OP_ToReal, T("2.5x"), R(2.5)},
      {OP_ToReal, B("-1"), R(-1.0)},     {OP_RealAffinity, I(4), R(4.0)},
      {OP_RealAffinity, T("4"), T("4")},
  };
  for (const Case &c : cases) {
    Val got = unary(c.op, c.in);
    EXPECT_TRUE(same(got, c.out)) << kavrel3OpcodeName(c.op) << " " << describe(c.in) << " gave "
                                  << describe(got);
    // Only the target type is left.
    const int onlyType = c.op == OP_ToText   ? VAL_TEXT
                         : c.op == OP_ToBlob ? VAL_BLOB
                         : c.op == OP_ToReal ? VAL_REAL
                                             : 0;
    // Zero means that the opcode can produce more than one type, so only the value is checked.
    if (onlyType) {
      EXPECT_EQ(lastFlags & VAL_TYPE_MASK, onlyType) << describe(c.in);
    }
  }
}

// ---- Functions ---------------------------------------------------------------------------------

// Test functions keep what they saw here.
struct Seen {
  // Static because the callbacks are plain functions without access to the fixture. The fixtures
  // that use them reset the fields before each test; counts left over from an earlier one would
  // spoil the checks.
  static inline int calls = 0;
  static inline int auxCreated = 0;
  static inline int auxDestroyed = 0;
  static inline int finals = 0;
  static inline void *aggregateBuffer = nullptr;
  // Starts true and can only be cleared, so one step that sees another buffer is remembered to the
  // end.
  static inline bool sameBuffer = true;
  static inline kavrel3 *db = nullptr;
  static void reset() {
    calls = auxCreated = auxDestroyed = finals = 0;
    aggregateBuffer = nullptr;
    sameBuffer = true;
    db = nullptr;
  }
};

// Fields not set here stay zero, so a definition made this way has no step or final function. The
// name is stored as a pointer and has to outlive the definition.
FunctionDef makeDef(const char *name, int args, FuncScalar scalar, void *userData = nullptr) {
  FunctionDef def{};
  def.argCount = static_cast<i16>(args);
  def.preferredEncoding = KAVREL_UTF8;
  def.scalarFunc = scalar;
  def.userData = userData;
  def.name = const_cast<char *>(name);
  return def;
}

class Functions : public Vm {
 protected:
  void SetUp() override {
    Vm::SetUp();
    Seen::reset();
  }
  // The definition lives as long as the fixture, so that it outlives every
  // program that refers to it.
  FunctionDef *define(const char *name, int args, FuncScalar scalar, void *userData = nullptr) {
    // Overwrites the fixture's single definition. A program that still refers to it would see the
    // new function, so callers in a loop renew the program first.
    def = makeDef(name, args, scalar, userData);
    return &def;
  }
  FunctionDef def{};
  // r[3] = def(r[1], r[2]).
  int callWith(FunctionDef *def, const Val &a, const Val &b, int constMask = 0) {
    load(1, a);
    load(2, b);
    // p1 is the mask of constant arguments, p2 the first argument register and p3 the target; the
    // number of arguments goes into p5 just below.
    kavrel3VdbeAddOp4(v, OP_Function, constMask, 1, 3, reinterpret_cast<const char *>(def),
                      OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v, 2);
    finish(3, 1);
    ready(3);
    // Returns only the first step's code. A caller that expects a row still has to step on to
    // finish the run.
    return step();
  }
};

// Sets the result kind named by its user data.
void resultByKind(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // Recorded so that the test can check that the context leads back to the connection running the
  // program.
  Seen::calls++;
  Seen::db = kavrel3_context_db_handle(ctx);
  const std::string kind = static_cast<const char *>(kavrel3_user_data(ctx));
  // Static storage is required for these two, because their bytes are handed over with
  // KAVREL_STATIC and are not copied.
  static const char16_t hi16[] = u"hi";
  static const unsigned char hiBE[] = {0, 'h', 0, 'i', 0, 0};
  if (kind == "int")
    kavrel3_result_int(ctx, -7);
  else if (kind == "int64")
    kavrel3_result_int64(ctx, kMin);
  else if (kind == "double")
    kavrel3_result_double(ctx, 0.25);
  else if (kind == "null")
    kavrel3_result_null(ctx);
  else if (kind == "text")
    kavrel3_result_text(ctx, "text!", 4, KAVREL_TRANSIENT);
  else if (kind == "text16")
    kavrel3_result_text16(ctx, hi16, -1, KAVREL_STATIC);
  else if (kind == "text16le")
    kavrel3_result_text16le(ctx, "h\0i\0", 4, KAVREL_TRANSIENT);
  else if (kind == "text16be")
    kavrel3_result_text16be(ctx, hiBE, 4, KAVREL_STATIC);
  else if (kind == "blob")
    kavrel3_result_blob(ctx, "b\0b", 3, KAVREL_TRANSIENT);
  else if (kind == "zeroblob")
    kavrel3_result_zeroblob(ctx, 3);
  else if (kind == "value")
    kavrel3_result_value(ctx, argv[1]);
  else if (kind == "dynamic") {
    // The heap string is passed on together with its destructor, so it is not freed here. The null
    // branch matters in the out-of-memory test at the end, which runs this function with failing
    // allocations.
    char *z = kavrel3_mprintf("%s!", kavrel3_value_text(argv[0]));
    if (z) {
      kavrel3_result_text(ctx, z, -1, kavrel3_free);
    } else {
      kavrel3_result_error_nomem(ctx);
    }
  }
}

// The text case passes a length of 4 for "text!", so the result has to be cut to "text". The
// UTF-16 variants must all arrive as UTF-8, the encoding of this database, and the blob keeps its
// inner zero byte.
TEST_F(Functions, EveryKindOfResult) {
  struct Case {
    const char *kind;
    Val want;
  } cases[] = {
      {"int", I(-7)},
      {"int64", I(kMin)},
      {"double", R(0.25)},
      {"null", N()},
      {"text", T("text")},
      {"text16", T("hi")},
      {"text16le", T("hi")},
      {"text16be", T("hi")},
      {"blob", B(std::string("b\0b", 3))},
      {"zeroblob", B(std::string(3, '\0'))},
      {"value", T("second")},
      {"dynamic", T("first!")},
  };
  for (const Case &c : cases) {
    renew();
    ASSERT_EQ(
        callWith(define("f", 2, resultByKind, const_cast<char *>(c.kind)), T("first"), T("second")),
        KAVREL_ROW)
        << c.kind;
    Val got = valueOf(v->resultRow);
    EXPECT_TRUE(same(got, c.want)) << c.kind << " gave " << describe(got);
    EXPECT_EQ(Seen::db, db);
    EXPECT_EQ(step(), KAVREL_DONE);
  }
}

void failWithMessage(kavrel3_context *ctx, int, kavrel3_value **) {
  kavrel3_result_error(ctx, "the function went wrong", -1);
}
void failWithCode(kavrel3_context *ctx, int, kavrel3_value **) {
  // The message comes first and sets the general error code; the next call then replaces the code
  // and leaves the message.
  kavrel3_result_error(ctx, "refused", 7);
  kavrel3_result_error_code(ctx, KAVREL_CONSTRAINT);
}
void failWithMessage16(kavrel3_context *ctx, int, kavrel3_value **) {
  // The message is given as UTF-16 and has to show up in the statement as UTF-8.
  kavrel3_result_error16(ctx, u"wide trouble", -1);
}
// These two set no message of their own. For the too-big error the test expects the standard text
// for the code.
void failTooBig(kavrel3_context *ctx, int, kavrel3_value **) { kavrel3_result_error_toobig(ctx); }
void failNoMem(kavrel3_context *ctx, int, kavrel3_value **) { kavrel3_result_error_nomem(ctx); }
void tooLong(kavrel3_context *ctx, int, kavrel3_value **) {
  // Succeeds as far as the function can tell. The 20 characters are refused afterwards, by the
  // test's limit of 10.
  kavrel3_result_text(ctx, "twenty characters!!!", -1, KAVREL_STATIC);
}

TEST_F(Functions, ReportedErrorsBecomeTheStatementsError) {
  struct Case {
    FuncScalar fn;
    int code;
    const char *message;
  } cases[] = {
      {failWithMessage, KAVREL_ERROR, "the function went wrong"},
      {failWithCode, KAVREL_CONSTRAINT, "refused"},
      {failWithMessage16, KAVREL_ERROR, "wide trouble"},
      {failTooBig, KAVREL_TOOBIG, "string or blob too big"},
  };
  for (const Case &c : cases) {
    renew();
    EXPECT_EQ(callWith(define("f", 2, c.fn), I(1), I(2)), KAVREL_ERROR);
    EXPECT_EQ(v->resultCode, c.code);
    EXPECT_STREQ(v->errorMessage, c.message);
    EXPECT_EQ(v->magic, VDBE_MAGIC_HALT);
    // Reset moves the run's error to the connection.
    EXPECT_EQ(kavrel3VdbeReset(v, 1), c.code);
    EXPECT_EQ(kavrel3_errcode(db), c.code);
    EXPECT_STREQ(kavrel3_errmsg(db), c.message);
    // The message has been moved, not copied, so a second reset cannot report it again.
    EXPECT_EQ(v->errorMessage, nullptr);
  }
}

TEST_F(Functions, OutOfMemoryAndOverlongResults) {
  EXPECT_EQ(callWith(define("f", 2, failNoMem), I(1), I(2)), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_NOMEM);
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_NOMEM);
  // Leaving through the API exit clears the connection's failure flag, so that the next program
  // starts without it.
  EXPECT_EQ(kavrel3ApiExit(db, KAVREL_NOMEM), KAVREL_NOMEM);
  EXPECT_EQ(db->mallocFailed, 0);

  renew();
  kavrel3_limit(db, KAVREL_LIMIT_LENGTH, 10);
  EXPECT_EQ(callWith(define("f", 2, tooLong), I(1), I(2)), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_TOOBIG);
  EXPECT_STREQ(v->errorMessage, "string or blob too big");
}

// Counts and then frees, so data on every slot must come from the library's allocator.
void auxDestructor(void *p) {
  Seen::auxDestroyed++;
  kavrel3_free(p);
}
// Keeps a counter as auxiliary data of argument 0; returns how often this
// call site has been called with the same datum.
void auxCounter(kavrel3_context *ctx, int, kavrel3_value **) {
  // Null means there is no datum for this argument yet: on the first call, or each time when the
  // previous one was discarded.
  auto *count = static_cast<int *>(kavrel3_get_auxdata(ctx, 0));
  if (!count) {
    count = static_cast<int *>(kavrel3_malloc(sizeof(int)));
    *count = 0;
    Seen::auxCreated++;
    kavrel3_set_auxdata(ctx, 0, count, auxDestructor);
  }
  (*count)++;
  // Data on a slot far beyond the first makes the record grow.
  if (*count == 2) kavrel3_set_auxdata(ctx, 40, kavrel3_malloc(8), auxDestructor);
  // Asking for a negative slot, or for one beyond the record, answers null instead of reading
  // outside it.
  EXPECT_EQ(kavrel3_get_auxdata(ctx, -1), nullptr);
  EXPECT_EQ(kavrel3_get_auxdata(ctx, 100), nullptr);
  kavrel3_result_int(ctx, *count);
}

// Only the mask decides what survives; r[1] in fact changes from 3 to 1 during the loop. With mask
// 0 the datum goes after each call, so 3 are created and each counts 1. With mask 1 the same one
// counts 1, 2, 3.
TEST_F(Functions, AuxiliaryDataSurvivesOnlyOnConstantArguments) {
  for (int mask : {0, 1}) {
    renew();
    Seen::reset();
    define("aux", 1, auxCounter);
    // Three calls from one call site: r1 counts the loop.
    kavrel3VdbeAddOp2(v, OP_Integer, 3, 1);
    const int loop = kavrel3VdbeAddOp4(v, OP_Function, mask, 1, 2,
                                       reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v, 1);
    kavrel3VdbeAddOp2(v, OP_AddImm, 1, -1);
    kavrel3VdbeAddOp2(v, OP_IfPos, 1, loop);
    finish(2, 1);
    ready(2);
    ASSERT_EQ(step(), KAVREL_ROW);
    EXPECT_EQ(v->resultRow->intValue, mask ? 3 : 1);
    EXPECT_EQ(Seen::auxCreated, mask ? 1 : 3);
    // Storing auxiliary data replaces the plain definition in the operand by a record that also
    // holds the data. The listing must still show the function's name and argument count.
    EXPECT_EQ(kavrel3VdbeGetOp(v, loop)->p4Kind, OPND_VDBEFUNC);
    char buf[32];
    EXPECT_STREQ(kavrel3VdbeDisplayP4(kavrel3VdbeGetOp(v, loop), buf, 32), "aux(1)");
    // A surviving datum belongs to the program, so the count of destroyed ones is complete only
    // after finalizing. The one more expected for mask 1 is the datum put on slot 40 in the second
    // call.
    kavrel3VdbeFinalize(v);
    v = nullptr;
    EXPECT_EQ(Seen::auxDestroyed, Seen::auxCreated + (mask ? 1 : 0));
    // The next round's renew() and TearDown both go on from a live program.
    v = kavrel3VdbeCreate(db);
  }
}

TEST_F(Functions, AuxiliaryDataAtANegativeIndexIsDestroyedAtOnce) {
  // A context built by hand, without a program, so that the record can be examined directly.
  kavrel3_context ctx{};
  kavrel3VdbeMemInit(&ctx.result, db);
  FunctionDef def = makeDef("aux", 1, auxCounter);
  ctx.func = &def;
  kavrel3_set_auxdata(&ctx, -1, kavrel3_malloc(4), auxDestructor);
  EXPECT_EQ(Seen::auxDestroyed, 1);
  // The refused datum must not have created a record, although its destructor has run.
  EXPECT_EQ(ctx.vdbeFunc, nullptr);
  kavrel3_set_auxdata(&ctx, 1, kavrel3_malloc(4), auxDestructor);
  kavrel3_set_auxdata(&ctx, 1, kavrel3_malloc(4), auxDestructor);  // replaces: the old datum goes
  EXPECT_EQ(Seen::auxDestroyed, 2);
  ASSERT_NE(ctx.vdbeFunc, nullptr);
  // Using slot 1 makes the record two slots long; slot 0 exists but is empty.
  EXPECT_EQ(ctx.vdbeFunc->auxCount, 2);
  EXPECT_EQ(kavrel3_get_auxdata(&ctx, 0), nullptr);
  // A mask of 0 keeps nothing. The record itself is not released by this call, so the test frees
  // it.
  kavrel3VdbeDeleteAuxData(ctx.vdbeFunc, 0);
  EXPECT_EQ(Seen::auxDestroyed, 3);
  kavrel3_free(ctx.vdbeFunc);
}

// A database whose text is UTF-16LE: constants are converted once, and
// every text a register receives is in that encoding.
class Utf16Database : public Vm {
 protected:
  void SetUp() override {
    Vm::SetUp();
    schema.textEncoding = KAVREL_UTF16LE;
    // Points the main database at the fixture's own schema, whose only purpose is to name the
    // encoding.
    db->dbs[0].schema = &schema;
  }
  void TearDown() override {
    // The program goes first, while the schema is still in place. The pointer is then cleared
    // before the connection is closed, because the schema is a member of this object and must not
    // be released along with the connection.
    if (v) kavrel3VdbeFinalize(v);
    v = nullptr;
    db->dbs[0].schema = nullptr;
    Vm::TearDown();
  }
  // Works for ASCII only: each character becomes itself followed by a zero byte, so "hi" turns
  // into four bytes.
  static std::string le(const char *ascii) {
    std::string out;
    for (const char *c = ascii; *c; c++) {
      out.push_back(*c);
      out.push_back('\0');
    }
    return out;
  }
  Schema schema{};
};

TEST_F(Utf16Database, String8IsConvertedOnceIntoItsOperand) {
  load(1, T("hi"));
  finish(1, 1);
  ready(1);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_TRUE(same(valueOf(v->resultRow), T(le("hi"))));
  EXPECT_EQ(v->resultRow->encoding, KAVREL_UTF16LE);
  // The first run keeps the converted text in the instruction. p1 counts bytes, not characters, so
  // "hi" gives 4, and the register points to the operand instead of copying it.
  VdbeOp *op = kavrel3VdbeGetOp(v, 0);
  EXPECT_EQ(op->opcode, OP_String);
  EXPECT_EQ(op->p4Kind, OPND_DYNAMIC);
  EXPECT_EQ(op->p1, 4);
  EXPECT_EQ(v->resultRow->bytes, op->p4.z);
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_OK);
  // The second run starts from UTF-16 already; converting again would garble the text.
  kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_TRUE(same(valueOf(v->resultRow), T(le("hi"))));
}

TEST_F(Utf16Database, ConcatAndFunctionResultsAreInTheDatabaseEncoding) {
  EXPECT_TRUE(same(binary(OP_Concat, I(1), T("a")), T(le("1a"))));
  renew();
  // Static, so that it is still there when TearDown finalizes the program that refers to it.
  static FunctionDef def = makeDef("f", 2, resultByKind, const_cast<char *>("text"));
  load(1, I(1));
  load(2, I(2));
  kavrel3VdbeAddOp4(v, OP_Function, 0, 1, 3, reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
  kavrel3VdbeChangeP5(v, 2);
  EXPECT_TRUE(same(runForValue(3, 3), T(le("text"))));
  EXPECT_TRUE(same(unary(OP_ToText, I(42)), T(le("42"))));
}

// ---- Aggregates -----------------------------------------------------------------------------

struct SumState {
  i64 sum;
};
void sumStep(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // The first call supplies a zeroed buffer, which is why the sum needs no initialization; later
  // steps of the same group get the same one back.
  auto *state = static_cast<SumState *>(kavrel3_aggregate_context(ctx, sizeof(SumState)));
  if (Seen::aggregateBuffer && Seen::aggregateBuffer != state) Seen::sameBuffer = false;
  Seen::aggregateBuffer = state;
  // A later request of another size returns the same buffer.
  if (kavrel3_aggregate_context(ctx, 1000) != state) Seen::sameBuffer = false;
  state->sum += kavrel3_value_int64(argv[0]);
  // The limit lets a test provoke an error in the middle of a group.
  if (state->sum > 100) kavrel3_result_error(ctx, "sum too large", -1);
}
// sum * 1000 + number of steps; 0 steps give -1.
void sumFinal(kavrel3_context *ctx) {
  Seen::finals++;
  // Size 0 asks for the existing buffer without creating one, so null tells that no step has run.
  auto *state = static_cast<SumState *>(kavrel3_aggregate_context(ctx, 0));
  if (!state) {
    kavrel3_result_int(ctx, -kavrel3_aggregate_count(ctx) - 1);
    return;
  }
  // Packs two facts into one number: summing 1 to 5 gives 15 in five steps, hence 15005.
  kavrel3_result_int64(ctx, state->sum * 1000 + kavrel3_aggregate_count(ctx));
}

class Aggregates : public Vm {
 protected:
  void SetUp() override {
    Vm::SetUp();
    Seen::reset();
    // The definition is filled before any program is built, and a test may still replace the final
    // function.
    def.argCount = 1;
    def.name = const_cast<char *>("sum");
    def.stepFunc = sumStep;
    def.finalFunc = sumFinal;
  }
  // Steps the aggregate over r1 = first .. last into r3, then finalizes it.
  void sumProgram(int first, int last) {
    // The accumulator has to be NULL before the first step, or a second run would continue with
    // what the first one left in r[3].
    kavrel3VdbeAddOp2(v, OP_Null, 0, 3);
    kavrel3VdbeAddOp2(v, OP_Integer, first, 1);
    kavrel3VdbeAddOp2(v, OP_Integer, last, 2);
    const int done = kavrel3VdbeMakeLabel(v);
    // The test comes before the step, so first > last runs no step at all. The exit is taken when
    // r[1] > r[2].
    const int loop = kavrel3VdbeAddOp3(v, OP_Gt, 2, done, 1);
    kavrel3VdbeAddOp4(v, OP_AggStep, 0, 1, 3, reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v, 1);
    kavrel3VdbeAddOp2(v, OP_AddImm, 1, 1);
    kavrel3VdbeAddOp2(v, OP_Goto, 0, loop);
    kavrel3VdbeResolveLabel(v, done);
    // AggFinal turns the accumulator in r[3] into the result in place; its second operand is the
    // argument count.
    kavrel3VdbeAddOp4(v, OP_AggFinal, 3, 1, 0, reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
    finish(3, 1);
    ready(3);
  }
  FunctionDef def{};
};

TEST_F(Aggregates, StepAndFinalOverARegisterSequence) {
  sumProgram(1, 5);
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_EQ(v->resultRow->intValue, 15 * 1000 + 5);
  EXPECT_TRUE(Seen::sameBuffer);
  EXPECT_EQ(Seen::finals, 1);
  EXPECT_EQ(step(), KAVREL_DONE);
  // Run again after a reset: the accumulator starts over.
  EXPECT_EQ(kavrel3VdbeReset(v, 0), KAVREL_OK);
  kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  // The new run may get its buffer at another address, which the step function would otherwise
  // take for a change within one group.
  Seen::aggregateBuffer = nullptr;
  ASSERT_EQ(step(), KAVREL_ROW);
  EXPECT_EQ(v->resultRow->intValue, 15 * 1000 + 5);
}

TEST_F(Aggregates, NoStepsLeaveNoContext) {
  sumProgram(1, 0);
  ASSERT_EQ(step(), KAVREL_ROW);
  // Without a buffer the finalizer answers -0 - 1 = -1.
  EXPECT_EQ(v->resultRow->intValue, -1);
}

TEST_F(Aggregates, StepErrorStopsTheRun) {
  // 40 + 41 = 81 is still accepted; adding 42 gives 123 and raises the error in the third step.
  sumProgram(40, 50);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_ERROR);
  EXPECT_STREQ(v->errorMessage, "sum too large");
  // The unfinished accumulator is finalized once when it is released.
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_ERROR);
  // The program never reached AggFinal. The finalizer is still called when the register is
  // released, so that an aggregate can clean up its state.
  EXPECT_EQ(Seen::finals, 1);
}

void failingFinal(kavrel3_context *ctx) { kavrel3_result_error(ctx, "cannot finish", -1); }

TEST_F(Aggregates, FinalizerErrorBecomesTheStatementsError) {
  // The steps succeed here, so the error can only come from AggFinal.
  def.finalFunc = failingFinal;
  sumProgram(1, 2);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_ERROR);
  EXPECT_STREQ(v->errorMessage, "cannot finish");
}

// ---- Progress callback and interruption
// ------------------------------------------------------------

struct Progress {
  int calls = 0;
  int stopAt = 0;  // answer non-zero on this call (0: never)
  static int callback(void *arg) {
    auto *self = static_cast<Progress *>(arg);
    // The call is counted before the comparison, so the first one is number 1 and a stopAt of 0
    // matches none.
    return ++self->calls == self->stopAt;
  }
};

TEST_F(Vm, ProgressHandlerRunsEveryNInstructions) {
  // 35 no-ops and a Halt: 36 instructions, so the handler runs before the
  // 11th, 21st and 31st.
  for (int i = 0; i < 35; i++) kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp0(v, OP_Halt);
  Progress progress;
  kavrel3_progress_handler(db, 10, Progress::callback, &progress);
  ready(1);
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(progress.calls, 3);
}

TEST_F(Vm, ProgressHandlerAnsweringNonZeroInterrupts) {
  // The program never ends by itself; only the handler can stop it.
  const int loop = kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp2(v, OP_Goto, 0, loop);
  Progress progress;
  progress.stopAt = 2;
  kavrel3_progress_handler(db, 10, Progress::callback, &progress);
  ready(1);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_INTERRUPT);
  // Stopping through the handler leaves no message in the statement, unlike kavrel3_interrupt. The
  // text on the connection after the reset is derived from the code.
  EXPECT_EQ(v->errorMessage, nullptr);
  EXPECT_EQ(progress.calls, 2);
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_INTERRUPT);
  EXPECT_STREQ(kavrel3_errmsg(db), "interrupted");
}

TEST_F(Vm, InterruptFromAnotherThreadStopsALoop) {
  const int loop = kavrel3VdbeAddOp0(v, OP_Noop);
  kavrel3VdbeAddOp2(v, OP_Goto, 0, loop);
  ready(1);
  // Raised right before the run. The short sleep then gives the loop time to get going, so the
  // flag normally arrives in the middle of it.
  std::atomic<bool> started{false};
  std::thread interrupter([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Called while the test thread holds the connection's mutex. It has to get through without
    // waiting for it, or the loop would never end.
    kavrel3_interrupt(db);
  });
  started = true;
  const int rc = step();
  // Joined before any check, and the result is kept in rc, so the thread has ended before the test
  // looks at or clears the flag.
  interrupter.join();
  EXPECT_EQ(rc, KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_INTERRUPT);
  EXPECT_STREQ(v->errorMessage, "interrupted");
  db->interrupted = 0;
}

TEST_F(Vm, InterruptSetBeforeTheRunStopsItAtOnce) {
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);
  finish(1, 1);
  ready(1);
  kavrel3_interrupt(db);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_INTERRUPT);
  // The flag is seen before the first row, so none is delivered although the program would reach
  // one after a single instruction.
  EXPECT_EQ(v->rowsReturned, 0);
  db->interrupted = 0;
}

// ---- Halting and the life cycle
// ------------------------------------------------------------------

TEST_F(Vm, HaltWithAnErrorCodeAndMessage) {
  // p1 is the error code, p2 the conflict action and the fourth operand the message. The code and
  // the action have to be found again in the statement after the run.
  kavrel3VdbeAddOp4(v, OP_Halt, KAVREL_CONSTRAINT, 2, 0, "column a is not unique", OPND_STATIC);
  ready(1);
  EXPECT_EQ(step(), KAVREL_ERROR);
  EXPECT_EQ(v->resultCode, KAVREL_CONSTRAINT);
  EXPECT_EQ(v->errorAction, 2);
  EXPECT_STREQ(v->errorMessage, "column a is not unique");
  EXPECT_EQ(v->magic, VDBE_MAGIC_HALT);
  EXPECT_EQ(db->activeStatementCount, 0);
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_CONSTRAINT);
  EXPECT_EQ(v->magic, VDBE_MAGIC_INIT);
  EXPECT_STREQ(kavrel3_errmsg(db), "column a is not unique");
  // Extended codes are masked unless the connection asks for them.
  v->resultCode = KAVREL_IOERR_READ;
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_IOERR);
}

// The halt rules as far as they show without B-trees: which errors end an
// explicit transaction (seen through the rollback hook and the auto-commit
// flag), change counting and internal schema changes.
class HaltRules : public Vm {
 protected:
  void SetUp() override {
    Vm::SetUp();
    kavrel3_rollback_hook(
        db, [](void *arg) { ++*static_cast<int *>(arg); }, &rollbacks);
  }
  void TearDown() override {
    // The hook points to a counter in this object and is removed before the connection closes.
    // Auto-commit is switched back on so that the connection does not close in the middle of a
    // transaction.
    kavrel3_rollback_hook(db, nullptr, nullptr);
    db->autoCommit = 1;
    Vm::TearDown();
  }
  // Runs a program that halts with (code, action), inside an explicit
  // transaction when explicitTransaction is set. writes: the program holds a
  // Transaction instruction that may write (never reached).
  int halt(int code, int action, bool explicitTransaction, bool writes = false, int changes = 0) {
    renew();
    kavrel3VdbeAddOp2(v, OP_Halt, code, action);
    // Placed after Halt, so it is never executed. Its presence is enough to mark the program as
    // one that may write, and that mark decides what halting with an error does.
    if (writes) kavrel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    kavrel3VdbeCountChanges(v);
    ready(1);
    // Set after ready(), because the program has to be in its starting state before the counter is
    // given its value for this run.
    v->changeCount = changes;
    db->autoCommit = explicitTransaction ? 0 : 1;
    // Cleared last, so that only what the coming run causes is counted.
    rollbacks = 0;
    return step();
  }
  int rollbacks = 0;
};

TEST_F(HaltRules, ConflictActionDecidesWhatAnErrorUndoes) {
  struct Case {
    int action;
    int rollbacks;
    int autoCommitAfter;
    int changes;  // reported for the last statement: 0 only when the
                  // statement's own changes were rolled back
  } cases[] = {
      {1, 1, 1, 4},  // rollback: the whole transaction
      {2, 0, 0, 0},  // abort: only the statement's changes
      {3, 0, 0, 4},  // fail: the changes made so far stay
      {4, 1, 1, 4},  // any other action ends the transaction too
  };
  for (const Case &c : cases) {
    // Every case starts in an explicit transaction with four changes pending, so only the action
    // differs. Where the transaction is ended, the hook runs once and auto-commit comes back on.
    EXPECT_EQ(halt(KAVREL_CONSTRAINT, c.action, true, true, 4), KAVREL_ERROR);
    EXPECT_EQ(rollbacks, c.rollbacks) << c.action;
    EXPECT_EQ(db->autoCommit, c.autoCommitAfter) << c.action;
    EXPECT_EQ(kavrel3_changes(db), c.changes) << c.action;
  }
}

TEST_F(HaltRules, SuccessCountsChangesAndKeepsInternalSchemaChanges) {
  // A successful halt has to clear this flag: the schema changes are then permanent and need no
  // undoing later.
  db->flags |= KAVREL_InternChanges;
  EXPECT_EQ(halt(KAVREL_OK, 2, false, true, 3), KAVREL_DONE);
  EXPECT_EQ(kavrel3_changes(db), 3);
  EXPECT_EQ(db->flags & KAVREL_InternChanges, 0);
  EXPECT_EQ(rollbacks, 0);
}

TEST_F(HaltRules, InterruptedReadOnlyStatementRollsNothingBack) {
  for (bool writes : {false, true}) {
    renew();
    // Jumps to itself, so the interruption is the only way out, and the Transaction instruction
    // behind it is never reached.
    kavrel3VdbeAddOp2(v, OP_Goto, 0, 0);
    if (writes) kavrel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    ready(1);
    db->autoCommit = 0;
    rollbacks = 0;
    kavrel3_interrupt(db);
    EXPECT_EQ(step(), KAVREL_ERROR);
    // Cleared in each round, or the next program would start out interrupted.
    db->interrupted = 0;
    EXPECT_EQ(v->resultCode, KAVREL_INTERRUPT);
    // A statement that may write cannot leave half its work behind.
    EXPECT_EQ(rollbacks, writes ? 1 : 0);
    EXPECT_EQ(db->autoCommit, writes ? 1 : 0);
  }
}

TEST_F(Vm, ResetBeforeTheFirstStepKeepsTheConnectionsError) {
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  kavrel3Error(db, KAVREL_ERROR, "earlier");
  // Nothing has run, so the statement has no error of its own to report and must not wipe out the
  // earlier one.
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_OK);
  EXPECT_STREQ(kavrel3_errmsg(db), "earlier");
  // An expired statement that failed before it ran reports its error.
  kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  v->expired = 1;
  v->resultCode = KAVREL_SCHEMA;
  EXPECT_EQ(kavrel3VdbeReset(v, 1), KAVREL_SCHEMA);
  EXPECT_EQ(kavrel3_errcode(db), KAVREL_SCHEMA);
}

TEST_F(Vm, FinalizeRefusesAStatementInNoKnownState) {
  kavrel3VdbeAddOp0(v, OP_Halt);
  const u32 magic = v->magic;
  // A mark that fits none of the states makes finalize refuse and leave the statement untouched;
  // only for that reason can the second call, with the old mark restored, still release it.
  v->magic = 0x12345678u;
  EXPECT_EQ(kavrel3VdbeFinalize(v), KAVREL_MISUSE);
  v->magic = magic;
  EXPECT_EQ(kavrel3VdbeFinalize(v), KAVREL_OK);
  v = nullptr;
  // The statement has left the connection's list as well.
  EXPECT_EQ(db->statements, nullptr);
}

TEST_F(Vm, FinalizeOfARunningStatementReportsItsError) {
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  kavrel3VdbeAddOp4(v, OP_Halt, KAVREL_ERROR, 2, 0, "late", OPND_STATIC);
  kavrel3VdbeSetNumCols(v, 1);
  ready(1);
  ASSERT_EQ(step(), KAVREL_ROW);
  // The statement counts as active between two rows.
  EXPECT_EQ(db->activeStatementCount, 1);
  EXPECT_EQ(step(), KAVREL_ERROR);
  // Finalizing also passes on the error of the last step, so the code and the message remain
  // available on the connection after the program is gone.
  EXPECT_EQ(kavrel3VdbeFinalize(v), KAVREL_ERROR);
  v = nullptr;
  EXPECT_STREQ(kavrel3_errmsg(db), "late");
}

TEST_F(Vm, ResetMidRunHaltsAndCleansUp) {
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, 1);
  ready(1);
  ASSERT_EQ(step(), KAVREL_ROW);
  // Only the first row has been taken; the reset has to halt the program itself. It returns OK
  // because stopping early is not an error, and it lowers the active count as a normal halt does.
  EXPECT_EQ(kavrel3VdbeReset(v, 0), KAVREL_OK);
  EXPECT_EQ(db->activeStatementCount, 0);
  EXPECT_EQ(v->resultRow, nullptr);
  EXPECT_EQ(v->registers[1].flags, VAL_NULL);
}

TEST_F(Vm, ExpireAndChangeCounting) {
  Vdbe *other = kavrel3VdbeCreate(db);
  // With p1 = 1 only the running statement expires, which is why the second one is expected
  // unchanged. It is finalized by the test, since the fixture knows only v.
  kavrel3VdbeAddOp1(v, OP_Expire, 1);
  // Moves the count of 4 to the connection and so adds it to the total.
  kavrel3VdbeAddOp1(v, OP_ResetCount, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  v->changeCount = 4;
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(v->expired, 1);
  EXPECT_EQ(other->expired, 0);
  EXPECT_EQ(kavrel3_changes(db), 4);
  EXPECT_EQ(kavrel3_total_changes(db), 4);
  // Replaces the latest count and adds to the total: 4 + 3 = 7.
  kavrel3VdbeSetChanges(db, 3);
  EXPECT_EQ(kavrel3_changes(db), 3);
  EXPECT_EQ(kavrel3_total_changes(db), 7);
  // This call expires every statement of the connection, in contrast to the instruction above.
  kavrel3ExpirePreparedStatements(db);
  EXPECT_EQ(other->expired, 1);
  kavrel3VdbeFinalize(other);
}

TEST_F(Vm, TraceHookSeesTheStatementText) {
  // Static, because a lambda that is used as a plain function pointer cannot capture a local.
  static std::string traced;
  kavrel3_trace(
      db, [](void *, const char *z) { traced = z; }, nullptr);
  kavrel3VdbeAddOp4(v, OP_Trace, 0, 0, 0, "SELECT 'traced'", OPND_STATIC);
  kavrel3VdbeAddOp0(v, OP_Halt);
  ready(1);
  EXPECT_EQ(step(), KAVREL_DONE);
  EXPECT_EQ(traced, "SELECT 'traced'");
  // Removes the hook again, so nothing is traced while the fixture closes down.
  kavrel3_trace(db, nullptr, nullptr);
}

TEST_F(Vm, MakeRecordBuildsTheRecordOfItsRegisters) {
  load(1, I(1));
  load(2, T("ab"));
  kavrel3VdbeAddOp3(v, OP_MakeRecord, 1, 2, 3);
  Val got = runForValue(3, 3);
  // Three bytes come first and then just the text: the integer 1 adds none of its own behind them.
  // The literal is split because "\x11ab" would be read as one long hexadecimal escape.
  EXPECT_TRUE(same(got, B(std::string("\x03\x09\x11"
                                      "ab",
                                      5))))
      << describe(got);
}

// ---- Out of memory ------------------------------------------------------------------------------

// Builds and runs a program that allocates in most of its parts: labels,
// operands, a function result, concatenation, a row.
int buildAndRun() {
  // Opens its own connection in every call. The harness runs this function again and again with
  // failing allocations, so each path has to release what it took, and no state may carry over
  // from one run to the next.
  kavrel3 *db = nullptr;
  int rc = kavrel3_open("vm-oom.db", &db);
  if (rc != KAVREL_OK) {
    // Closed even when opening failed, since a handle may have been stored by then.
    kavrel3_close(db);
    return rc;
  }
  kavrel3_mutex_enter(db->mutex);
  static FunctionDef def = makeDef("f", 2, resultByKind, const_cast<char *>("dynamic"));
  Vdbe *v = kavrel3VdbeCreate(db);
  if (v) {
    const int end = kavrel3VdbeMakeLabel(v);
    kavrel3VdbeAddOp4(v, OP_String8, 0, 1, 0, "left", 0);
    kavrel3VdbeAddOp4(v, OP_String8, 0, 2, 0, "right", 0);
    kavrel3VdbeAddOp4(v, OP_Function, 0, 1, 3, reinterpret_cast<const char *>(&def), OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v, 2);
    kavrel3VdbeAddOp3(v, OP_Concat, 2, 3, 4);
    kavrel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
    kavrel3VdbeAddOp2(v, OP_Goto, 0, end);
    kavrel3VdbeResolveLabel(v, end);
    kavrel3VdbeAddOp0(v, OP_Halt);
    kavrel3VdbeSetNumCols(v, 1);
    kavrel3VdbeSetColName(v, 0, 0, "x", 1);
    kavrel3VdbeMakeReady(v, 0, 4, 0, 0);
    // The calls above are not checked one by one. A failed allocation sets this flag on the
    // connection and it stays set, so one look before the run is enough; a program built only in
    // part must not be executed.
    if (db->mallocFailed) {
      rc = KAVREL_NOMEM;
    } else {
      // The same start as in the fixture's step(), which is not available here.
      v->pc = 0;
      db->activeStatementCount++;
      rc = kavrel3VdbeExec(v);
      if (rc == KAVREL_ROW) {
        // The function appends "!" to its first argument, and Concat then puts r[3] before r[2],
        // so a run without failures gives exactly this text.
        EXPECT_TRUE(same(valueOf(v->resultRow), T("left!right")));
        rc = kavrel3VdbeExec(v);
        EXPECT_EQ(rc, KAVREL_DONE);
      }
    }
    const int frc = kavrel3VdbeFinalize(v);
    // Finalizing a program that was never run may report success. That must not hide the failure
    // already found, so the earlier code is kept in this case.
    if (rc != KAVREL_NOMEM) rc = frc;
  } else {
    rc = KAVREL_NOMEM;
  }
  // Turns the connection's failure flag into the returned code and clears it, before the mutex is
  // left and the connection closed.
  rc = kavrel3ApiExit(db, rc);
  kavrel3_mutex_leave(db->mutex);
  kavrel3_close(db);
  return rc;
}

// The two lower bounds keep the test from passing without testing anything: the function has to
// allocate several times, and at least one run must have reported the failure.
TEST(VmOom, EveryAllocationFailureEndsCleanly) {
  OomReport report = kavrelRunWithOom(buildAndRun);
  EXPECT_GT(report.allocations, 5);
  EXPECT_GT(report.nomemRuns, 0);
}

}  // namespace
