// The date and time functions called the way the interpreter calls them:
// strftime and datetime with modifiers over a million distinct times, and
// the local-time conversion.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "func/func.h"
#include "main/registry.h"
#include "vdbe/vdbe.h"

namespace {

// Calls a function's scalarFunc pointer directly, with no SQL statement around it. run finds the
// definition by name and argument count, fills the fixed arguments once, then swaps in a new time
// text for each iteration and passes a single result cell through a fresh context. Conn holds the
// connection's mutex from open until just before close. The texts are built on first use, before
// the timed loop, and shared by the benchmarks.
constexpr int kRows = 1000000;

struct Conn {
  kavrel3 *db = nullptr;
  Conn() {
    if (kavrel3_open(":memory:", &db) != KAVREL_OK) std::abort();
    kavrel3_mutex_enter(db->mutex);
  }
  ~Conn() {
    kavrel3_mutex_leave(db->mutex);
    kavrel3_close(db);
  }
  FunctionDef *find(const char *name, int nArg) {
    FunctionDef *def = kavrel3FindFunction(db, name, -1, nArg, KAVREL_UTF8, 0);
    if (!def) std::abort();
    return def;
  }
};

// A million "YYYY-MM-DD HH:MM:SS" texts between 1900 and 2100.
const std::vector<std::string> &times() {
  static const std::vector<std::string> data = [] {
    std::mt19937 rng(11);
    auto u = [&rng](unsigned m) { return static_cast<unsigned>(rng() % m); };
    std::vector<std::string> out;
    out.reserve(kRows);
    char buf[32];
    for (int i = 0; i < kRows; i++) {
      // Days stop at 28 so that the date exists in any month; u(200) is at most 199, so the last
      // year is 2099.
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1900 + u(200), 1 + u(12),
                    1 + u(28), u(24), u(60), u(60));
      out.emplace_back(buf);
    }
    return out;
  }();
  return data;
}

void setText(Mem *m, kavrel3 *db, const char *z, size_t n) {
  // KAVREL_STATIC leaves the bytes where they are, so they must outlive the cell. The time texts
  // sit in a static vector and the fixed ones are string literals.
  kavrel3VdbeMemSetStr(m, z, static_cast<int>(n), KAVREL_UTF8, KAVREL_STATIC);
  storeTypeInfo(m);
  (void)db;
}

// Calls def once per row with the row's time as argument `slot` and the
// fixed texts in the other slots; the result cell is reused as r[p3] is.
void run(benchmark::State &state, const char *name, std::vector<const char *> fixed, int slot) {
  Conn c;
  const int argc = static_cast<int>(fixed.size()) + 1;
  FunctionDef *def = c.find(name, argc);
  std::vector<Mem> cells(static_cast<size_t>(argc));
  std::vector<Mem *> argv;
  // argv points into cells, so the vector must not grow after this loop.
  for (Mem &m : cells) {
    kavrel3VdbeMemInit(&m, c.db);
    argv.push_back(&m);
  }
  // Fixed texts fill the slots other than `slot` in order: with two modifiers and slot 0, argc is
  // 3 and cells 1 and 2 take fixed[0] and fixed[1].
  for (int k = 0, f = 0; k < argc; k++) {
    if (k != slot) {
      setText(&cells[static_cast<size_t>(k)], c.db, fixed[static_cast<size_t>(f)],
              std::strlen(fixed[static_cast<size_t>(f)]));
      f++;
    }
  }
  const auto &data = times();
  Mem result;
  kavrel3VdbeMemInit(&result, c.db);
  size_t i = 0;
  for (auto _ : state) {
    const std::string &t = data[i];
    if (++i == data.size()) i = 0;
    setText(argv[static_cast<size_t>(slot)], c.db, t.data(), t.size());
    kavrel3_context ctx;
    ctx.func = def;
    ctx.vdbeFunc = nullptr;
    kavrel3VdbeMemInit(&ctx.result, c.db);
    // The old result moves in before it is set to null; the other order would put the old value
    // back.
    kavrel3VdbeMemMove(&ctx.result, &result);
    kavrel3VdbeMemSetNull(&ctx.result);
    ctx.aggregate = nullptr;
    ctx.isError = 0;
    ctx.collation = nullptr;
    def->scalarFunc(&ctx, argc, argv.data());
    kavrel3VdbeMemMove(&result, &ctx.result);
    benchmark::DoNotOptimize(result.length);
  }
  // Cells are released while c is still open, since c is destroyed only on return.
  kavrel3VdbeMemRelease(&result);
  for (Mem &m : cells) kavrel3VdbeMemRelease(&m);
  state.SetItemsProcessed(state.iterations());
}

void BM_StrftimeDateTime(benchmark::State &state) {
  // The format is argument 0, so the time goes in slot 1.
  run(state, "strftime", {"%Y-%m-%d %H:%M:%S"}, 1);
}
BENCHMARK(BM_StrftimeDateTime);

void BM_DatetimeNextDayStartOfMonth(benchmark::State &state) {
  run(state, "datetime", {"+1 day", "start of month"}, 0);
}
BENCHMARK(BM_DatetimeNextDayStartOfMonth);

void BM_DatetimeLocaltime(benchmark::State &state) { run(state, "datetime", {"localtime"}, 0); }
BENCHMARK(BM_DatetimeLocaltime);

}  // namespace
