// The statement interface and the Tcl evaluation path: bind, step and reset
// of a prepared one-parameter SELECT, prepare and finalize of a 100-byte
// statement, `db eval {SELECT $x}` answered from the statement cache, and
// rows through a row script.
// Until the engine compiles SELECT, the test compiler builds the programs
// (the same instructions a SELECT of parameters and literals needs).
#include <benchmark/benchmark.h>
#include <tcl.h>

#include <cstdio>
#include <string>

#include "kavrel3.h"
#include "tests/support/mini_compiler.h"

extern "C" int Kavrel3_Init(Tcl_Interp *interp);

namespace {

class Db {
 public:
  Db() {
    kavrelMiniCompilerInstall(true);
    std::remove("bench_stmt.db");
    kavrel3_open("bench_stmt.db", &db_);
  }
  ~Db() {
    kavrel3_close(db_);
    kavrelMiniCompilerInstall(false);
  }
  kavrel3 *get() const { return db_; }

 private:
  kavrel3 *db_ = nullptr;
};

void BM_BindStepReset(benchmark::State &state) {
  Db db;
  kavrel3_stmt *stmt = nullptr;
  kavrel3_prepare_v2(db.get(), "SELECT ?1", -1, &stmt, nullptr);
  kavrel3_int64 i = 0, sum = 0;
  for (auto _ : state) {
    kavrel3_bind_int64(stmt, 1, ++i);
    if (kavrel3_step(stmt) == KAVREL_ROW) sum += kavrel3_column_int64(stmt, 0);
    kavrel3_reset(stmt);
  }
  benchmark::DoNotOptimize(sum);
  kavrel3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindStepReset);

void BM_PrepareFinalize100Bytes(benchmark::State &state) {
  Db db;
  std::string sql = "SELECT 1, 'a text of some length', 2.5, x'00010203', :name, $value, @blob, NULL";
  while (sql.size() < 100) sql += ", 7";
  for (auto _ : state) {
    kavrel3_stmt *stmt = nullptr;
    kavrel3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    kavrel3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(sql.size()) + " bytes");
}
BENCHMARK(BM_PrepareFinalize100Bytes);

void BM_TclEvalCached(benchmark::State &state) {
  kavrelMiniCompilerInstall(true);
  std::remove("bench_stmt_tcl.db");
  Tcl_Interp *interp = Tcl_CreateInterp();
  Kavrel3_Init(interp);
  Tcl_Eval(interp, "kavrel3 db bench_stmt_tcl.db; set x 1");
  Tcl_Obj *script = Tcl_NewStringObj("db eval {SELECT $x}", -1);
  Tcl_IncrRefCount(script);
  for (auto _ : state) {
    if (Tcl_EvalObjEx(interp, script, 0) != TCL_OK) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      break;
    }
  }
  Tcl_DecrRefCount(script);
  Tcl_Eval(interp, "db close");
  Tcl_DeleteInterp(interp);
  kavrelMiniCompilerInstall(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TclEvalCached);

// Rows through a row script: a cached statement of 1000 rows (a UNION ALL of
// literal rows) per evaluation, two columns stored into variables per row.
void BM_TclEvalRowScript(benchmark::State &state) {
  constexpr int kRows = 1000;
  kavrelMiniCompilerInstall(true);
  std::remove("bench_stmt_tcl.db");
  Tcl_Interp *interp = Tcl_CreateInterp();
  Kavrel3_Init(interp);
  Tcl_Eval(interp, "kavrel3 db bench_stmt_tcl.db; set n 0");
  std::string sql = "SELECT 1, 'some text'";
  for (int i = 1; i < kRows; i++) sql += " UNION ALL SELECT 1, 'some text'";
  Tcl_Obj *script = Tcl_NewListObj(0, nullptr);
  for (const char *word : {"db", "eval"}) Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj(word, -1));
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj(sql.c_str(), -1));
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj("incr n", -1));
  Tcl_IncrRefCount(script);
  for (auto _ : state) {
    if (Tcl_EvalObjEx(interp, script, 0) != TCL_OK) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      break;
    }
  }
  Tcl_DecrRefCount(script);
  Tcl_Eval(interp, "db close");
  Tcl_DeleteInterp(interp);
  kavrelMiniCompilerInstall(false);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TclEvalRowScript);

}  // namespace
