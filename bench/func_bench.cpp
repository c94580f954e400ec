// The core functions called the way the interpreter calls them: LIKE and
// GLOB over a million 20-byte texts, the nested match-all pattern, upper and
// length feeding sum, group_concat of a million rows, and a 1 MB replace.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "func/func.h"
#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

// Times functions through the pointers in their definitions, with neither SQL text nor a table.
// Each benchmark opens an in-memory connection, looks up its functions and prepares the argument
// cells before the timed loop. callScalar passes a result cell from call to call, while aggStep
// gathers rows in an accumulator that kavrel3VdbeMemFinalize turns into the answer. The cells
// point at text they don't own, either literals, local strings or the shared rows() set, so that
// text must stay unchanged while they are in use.
constexpr int kRows = 1000000;

kavrel3 *openOrDie() {
  kavrel3 *db = nullptr;
  if (kavrel3_open(":memory:", &db) != KAVREL_OK) std::abort();
  kavrel3_mutex_enter(db->mutex);
  return db;
}

void closeDb(kavrel3 *db) {
  // Undoes the enter in openOrDie, and has to come before the close because the mutex is reached
  // through db.
  kavrel3_mutex_leave(db->mutex);
  kavrel3_close(db);
}

FunctionDef *findOrDie(kavrel3 *db, const char *name, int nArg) {
  FunctionDef *def = kavrel3FindFunction(db, name, -1, nArg, KAVREL_UTF8, 0);
  if (!def) std::abort();
  return def;
}

// The text stays where it is: z must outlive the cell.
void setText(Mem *m, kavrel3 *db, const char *z, size_t n) {
  kavrel3VdbeMemInit(m, db);
  kavrel3VdbeMemSetStr(m, z, static_cast<int>(n), KAVREL_UTF8, KAVREL_STATIC);
  storeTypeInfo(m);
}
// Pass a string that outlives the cell, not a temporary, because only its address and size are
// handed on.
void setText(Mem *m, kavrel3 *db, const std::string &s) { setText(m, db, s.data(), s.size()); }
void setText(Mem *m, kavrel3 *db, const char *z) { setText(m, db, z, std::strlen(z)); }

// One scalar call into result (kept between calls, as r[p3] is).
void callScalar(FunctionDef *def, kavrel3 *db, Mem **argv, int argc, Mem *result) {
  kavrel3_context ctx;
  ctx.func = def;
  ctx.vdbeFunc = nullptr;
  kavrel3VdbeMemInit(&ctx.result, db);
  // Moved in first and cleared second; the reverse would bring the old value back into the cell
  // the function is about to write.
  kavrel3VdbeMemMove(&ctx.result, result);
  kavrel3VdbeMemSetNull(&ctx.result);
  ctx.aggregate = nullptr;
  ctx.isError = 0;
  ctx.collation = nullptr;
  def->scalarFunc(&ctx, argc, argv);
  kavrel3VdbeMemMove(result, &ctx.result);
  // Refreshes the cell's type information because a result can be the next call's argument, as
  // upper's is for length in BM_SumLengthUpper.
  storeTypeInfo(result);
}

// Runs one aggregate step. The context lives for this row only, so anything that must last between
// rows is kept through acc, which the caller initializes before the first row and finalizes after
// the last.
void aggStep(FunctionDef *def, Mem *acc, Mem **argv, int argc) {
  kavrel3_context ctx;
  ctx.func = def;
  ctx.vdbeFunc = nullptr;
  kavrel3VdbeMemInit(&ctx.result, acc->connection);
  ctx.aggregate = acc;
  ctx.isError = 0;
  ctx.collation = nullptr;
  // Counted before the call, so the step function sees a number that includes the current row.
  acc->length++;
  def->stepFunc(&ctx, argc, argv);
  kavrel3VdbeMemRelease(&ctx.result);
}

// A million 20-byte texts of lower-case letters; about one in eight holds
// "abc" somewhere.
const std::vector<std::string> &rows() {
  static const std::vector<std::string> data = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out(kRows);
    for (std::string &s : out) {
      s.resize(20);
      for (char &c : s) c = static_cast<char>('a' + rng() % 26);
      // The start is 0 to 16, so the three letters end by index 18 and the length stays 20. Random
      // letters alone form "abc" in about 18 / 17,576 of the texts, so matches should come out
      // slightly above 125,000.
      if (rng() % 8 == 0) s.replace(rng() % 17, 3, "abc");
    }
    return out;
  }();
  return data;
}

// SELECT count(*) FROM t WHERE s <fn> pattern, without the table.
void matchRows(benchmark::State &state, const char *fn, const char *pattern, int caseSensitive) {
  kavrel3 *db = openOrDie();
  // Must come before the lookup, so that findOrDie returns the definition registered here.
  if (caseSensitive) kavrel3RegisterLikeFunctions(db, 1);
  FunctionDef *def = findOrDie(db, fn, 2);
  const auto &data = rows();
  std::vector<Mem> cells(data.size());
  for (size_t i = 0; i < data.size(); i++) setText(&cells[i], db, data[i]);
  Mem pat;
  setText(&pat, db, pattern);
  Mem result;
  kavrel3VdbeMemInit(&result, db);
  i64 count = 0;
  for (auto _ : state) {
    // Reset for each iteration, so the counter reports the matches of one pass however many passes
    // run.
    count = 0;
    for (Mem &cell : cells) {
      // The pattern is the first argument and the text the second, the reverse of their order in
      // "s LIKE pattern".
      Mem *argv[2] = {&pat, &cell};
      callScalar(def, db, argv, 2, &result);
      count += result.intValue;
    }
  }
  benchmark::DoNotOptimize(count);
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
  kavrel3VdbeMemRelease(&result);
  closeDb(db);
}

void BM_LikeContains(benchmark::State &state) { matchRows(state, "like", "%abc%", 0); }
void BM_LikeContainsCaseSensitive(benchmark::State &state) { matchRows(state, "like", "%abc%", 1); }
void BM_GlobContains(benchmark::State &state) { matchRows(state, "glob", "*abc*", 0); }
BENCHMARK(BM_LikeContains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeContainsCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobContains)->Unit(benchmark::kMillisecond);

// x LIKE '%a%a%a%a%a%a%a%a%a%a%b' with x of 10,000 a's: one call.
void BM_LikeNestedMatchAll(benchmark::State &state) {
  kavrel3 *db = openOrDie();
  FunctionDef *def = findOrDie(db, "like", 2);
  const std::string as(10000, 'a');
  Mem pat, str, result;
  // The text has no b, so the match has to fail. A matcher that retried each % at every position
  // would go through an enormous number of splits of the 10,000 characters before giving up.
  setText(&pat, db, "%a%a%a%a%a%a%a%a%a%a%b");
  setText(&str, db, as);
  kavrel3VdbeMemInit(&result, db);
  for (auto _ : state) {
    Mem *argv[2] = {&pat, &str};
    callScalar(def, db, argv, 2, &result);
    benchmark::DoNotOptimize(result.intValue);
  }
  kavrel3VdbeMemRelease(&result);
  closeDb(db);
}
BENCHMARK(BM_LikeNestedMatchAll)->Unit(benchmark::kMillisecond);

// SELECT sum(length(upper(s))) FROM t, without the table.
void BM_SumLengthUpper(benchmark::State &state) {
  kavrel3 *db = openOrDie();
  FunctionDef *upper = findOrDie(db, "upper", 1);
  FunctionDef *length = findOrDie(db, "length", 1);
  FunctionDef *sum = findOrDie(db, "sum", 1);
  const auto &data = rows();
  std::vector<Mem> cells(data.size());
  for (size_t i = 0; i < data.size(); i++) setText(&cells[i], db, data[i]);
  Mem up, len;
  kavrel3VdbeMemInit(&up, db);
  kavrel3VdbeMemInit(&len, db);
  i64 total = 0;
  for (auto _ : state) {
    Mem acc;
    kavrel3VdbeMemInit(&acc, db);
    for (Mem &cell : cells) {
      Mem *a1[1] = {&cell};
      // up and len are reused for each row: upper writes up, length reads it and writes len, and
      // sum reads len, so the three calls must stay in this order.
      callScalar(upper, db, a1, 1, &up);
      Mem *a2[1] = {&up};
      callScalar(length, db, a2, 1, &len);
      Mem *a3[1] = {&len};
      aggStep(sum, &acc, a3, 1);
    }
    // Only after this call does acc hold the sum; before it, the cell holds the aggregate's
    // working state. With 20 letters in each of 1,000,000 rows the total is 20,000,000.
    kavrel3VdbeMemFinalize(&acc, sum);
    total = acc.intValue;
    kavrel3VdbeMemRelease(&acc);
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
  kavrel3VdbeMemRelease(&up);
  kavrel3VdbeMemRelease(&len);
  closeDb(db);
}
BENCHMARK(BM_SumLengthUpper)->Unit(benchmark::kMillisecond);

void BM_GroupConcat(benchmark::State &state) {
  kavrel3 *db = openOrDie();
  FunctionDef *gc = findOrDie(db, "group_concat", 1);
  const auto &data = rows();
  std::vector<Mem> cells(data.size());
  for (size_t i = 0; i < data.size(); i++) setText(&cells[i], db, data[i]);
  for (auto _ : state) {
    Mem acc;
    kavrel3VdbeMemInit(&acc, db);
    for (Mem &cell : cells) {
      Mem *argv[1] = {&cell};
      aggStep(gc, &acc, argv, 1);
    }
    kavrel3VdbeMemFinalize(&acc, gc);
    benchmark::DoNotOptimize(acc.length);
    // Each iteration starts from a new accumulator, so the joined text is released here and
    // doesn't pile up across iterations.
    kavrel3VdbeMemRelease(&acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
  closeDb(db);
}
BENCHMARK(BM_GroupConcat)->Unit(benchmark::kMillisecond);

// 1 MB of text with 100,000 occurrences of "needle", each growing by one
// byte into "threads".
void BM_Replace(benchmark::State &state) {
  kavrel3 *db = openOrDie();
  FunctionDef *replace = findOrDie(db, "replace", 3);
  std::string text;
  while (text.size() < 1000000) text += "needlexxxx";
  Mem x, y, z, result;
  setText(&x, db, text);
  setText(&y, db, "needle");
  setText(&z, db, "threads");
  kavrel3VdbeMemInit(&result, db);
  for (auto _ : state) {
    Mem *argv[3] = {&x, &y, &z};
    callScalar(replace, db, argv, 3, &result);
    benchmark::DoNotOptimize(result.length);
  }
  // The ten-byte piece is repeated 100,000 times, and each needle grows from 6 to 7 bytes, so this
  // should read 1,100,000.
  state.counters["bytes_out"] = result.length;
  kavrel3VdbeMemRelease(&result);
  closeDb(db);
}
BENCHMARK(BM_Replace)->Unit(benchmark::kMillisecond);

}  // namespace
