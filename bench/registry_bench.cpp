// The function and collation registry: looking up a name with three
// definitions, calling a registered scalar from a hand-built program, and
// the built-in comparison routines on 16-byte texts.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"

namespace {

void identity(kavrel3_context *ctx, int, kavrel3_value **argv) {
  kavrel3_result_value(ctx, argv[0]);
}

kavrel3 *openOrDie() {
  kavrel3 *db = nullptr;
  if (kavrel3_open(":memory:", &db) != KAVREL_OK) std::abort();
  return db;
}

// One name registered for any encoding: three definitions in its chain.
void BM_FindFunction(benchmark::State &state) {
  kavrel3 *db = openOrDie();
  kavrel3_create_function(db, "lower", 1, KAVREL_ANY, nullptr, identity, nullptr, nullptr);
  // A few neighbours so that the hash is not trivially small.
  kavrel3_create_function(db, "upper", 1, KAVREL_ANY, nullptr, identity, nullptr, nullptr);
  kavrel3_create_function(db, "length", 1, KAVREL_UTF8, nullptr, identity, nullptr, nullptr);
  kavrel3_mutex_enter(db->mutex);
  for (auto _ : state) {
    // The UTF-8 definition is the last of the chain: every entry is scored.
    benchmark::DoNotOptimize(kavrel3FindFunction(db, "lower", 5, 1, KAVREL_UTF8, 0));
  }
  kavrel3_mutex_leave(db->mutex);
  kavrel3_close(db);
}
BENCHMARK(BM_FindFunction);

// r1 = 0; loop: r2 = identity(r1); r1 += 1; if r1 < r3 goto loop; halt.
// With withCall false the call is a plain register copy (r2 = r1): the
// baseline of the same loop without the function-call machinery.
void scalarLoop(benchmark::State &state, bool withCall) {
  constexpr int kCalls = 1 << 20;
  kavrel3 *db = openOrDie();
  kavrel3_create_function(db, "id", 1, KAVREL_UTF8, nullptr, identity, nullptr, nullptr);
  kavrel3_mutex_enter(db->mutex);
  FunctionDef *def = kavrel3FindFunction(db, "id", 2, 1, KAVREL_UTF8, 0);
  Vdbe *v = kavrel3VdbeCreate(db);
  kavrel3VdbeAddOp2(v, OP_Integer, 0, 1);
  kavrel3VdbeAddOp2(v, OP_Integer, kCalls, 3);
  int loop;
  if (withCall) {
    loop = kavrel3VdbeAddOp4(v, OP_Function, 0, 1, 2, reinterpret_cast<const char *>(def),
                             OPND_FUNCDEF);
    kavrel3VdbeChangeP5(v, 1);
  } else {
    loop = kavrel3VdbeAddOp2(v, OP_Copy, 1, 2);
  }
  kavrel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  kavrel3VdbeAddOp3(v, OP_Lt, 3, loop, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeMakeReady(v, 0, 3, 0, 0);
  for (auto _ : state) {
    v->pc = 0;
    db->activeStatementCount++;
    if (kavrel3VdbeExec(v) != KAVREL_DONE) std::abort();
    kavrel3VdbeReset(v, 0);
    kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  kavrel3VdbeFinalize(v);
  kavrel3_mutex_leave(db->mutex);
  kavrel3_close(db);
}
void BM_ScalarCallsFromAProgram(benchmark::State &state) { scalarLoop(state, true); }
void BM_SameLoopWithACopy(benchmark::State &state) { scalarLoop(state, false); }
BENCHMARK(BM_ScalarCallsFromAProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameLoopWithACopy)->Unit(benchmark::kMillisecond);

// Two 16-byte texts that differ only in the last byte (and, for NOCASE, in
// the case of every letter), so the whole length is compared.
void compare16(benchmark::State &state, const char *name, const char *a, const char *b) {
  kavrel3 *db = openOrDie();
  kavrel3_mutex_enter(db->mutex);
  CollSeq *coll = kavrel3FindCollSeq(db, KAVREL_UTF8, name, -1, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(coll->compare(coll->userData, 16, a, 16, b));
    benchmark::ClobberMemory();
  }
  kavrel3_mutex_leave(db->mutex);
  kavrel3_close(db);
}
void BM_CompareBinary16(benchmark::State &state) {
  compare16(state, "BINARY", "abcdefghijklmnop", "abcdefghijklmnoq");
}
void BM_CompareNocase16(benchmark::State &state) {
  compare16(state, "NOCASE", "abcdefghijklmnop", "ABCDEFGHIJKLMNOQ");
}
BENCHMARK(BM_CompareBinary16);
BENCHMARK(BM_CompareNocase16);

}  // namespace
