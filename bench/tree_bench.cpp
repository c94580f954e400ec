// Parse-tree costs: building and freeing an expression through the builders,
// deep-copying a SELECT against building it, and numbering many named
// parameters (a linear lookup per parameter).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "codegen/parse_context.h"
#include "codegen/tree.h"
#include "vdbe/vdbe.h"

namespace {

// Tokens made here feed the expression builders, whose nodes are combined into sums, lists and a
// whole SELECT, then deleted from the root. Fixture supplies the connection and the zeroed Parse
// that the builders work on, and buildSelect serves both the build and the copy benchmark so their
// per-node figures compare the same tree. A Token only points at its text and owns nothing, so the
// string must outlive the token's use.
Token tok(const char *z) {
  Token t{};
  t.text = reinterpret_cast<const unsigned char *>(z);
  t.length = static_cast<unsigned>(std::strlen(z));
  return t;
}

// The Parse starts zeroed and needs its connection set before any builder runs. The destructor
// frees what the Parse accumulated before closing the connection; trees are not tracked here, so
// each benchmark must delete its own.
struct Fixture {
  Fixture() {
    kavrel3_open(":memory:", &db);
    parse.connection = db;
  }
  ~Fixture() {
    kavrel3_free(parse.namedVars);
    kavrel3_free(parse.errorMessage);
    kavrel3_close(db);
  }
  kavrel3 *db = nullptr;
  Parse parse{};
};

// 1+1+...+1 with 500 terms: 500 leaves and 499 PLUS nodes.
void BM_ExprBuildAndFree(benchmark::State &state) {
  Fixture f;
  Token one = tok("1");
  constexpr int kTerms = 500;
  for (auto _ : state) {
    Expr *e = kavrel3PExpr(&f.parse, TK_INTEGER, nullptr, nullptr, &one);
    for (int i = 1; i < kTerms; i++) {
      // The sum so far becomes the left operand, giving a chain 499 PLUS nodes deep rather than a
      // balanced tree. Deleting the root afterwards releases all of it.
      e = kavrel3PExpr(&f.parse, TK_PLUS, e, kavrel3PExpr(&f.parse, TK_INTEGER, nullptr, nullptr, &one), nullptr);
    }
    benchmark::DoNotOptimize(e);
    kavrel3ExprDelete(e);
  }
  // 2 * 500 - 1 = 999 nodes per iteration; the inverted rate turns nodes per second into time per
  // node.
  state.counters["ns_per_node"] = benchmark::Counter(2 * kTerms - 1, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExprBuildAndFree);

// SELECT a+b*c AS r, ... (30 columns) FROM four tables WHERE 10 equalities
// joined by AND ORDER BY 10 terms LIMIT 10: 200 expression nodes.
constexpr int kSelectColumns = 30;
// Each column holds three identifiers, a STAR and a PLUS: 30 * 5 = 150. The WHERE has 10 * 3 + 9 =
// 39, ORDER BY 10 and LIMIT 1, which makes 200. Change this together with buildSelect, or the time
// per node is wrong.
constexpr int kSelectNodes = kSelectColumns * 5 + (10 * 3 + 9) + 10 + 1;
static_assert(kSelectNodes == 200);

Select *buildSelect(Parse *p) {
  // Static, so the names are built only once and the text that tokens point at outlives every
  // tree.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 40; i++) v.push_back("n" + std::to_string(i));
    return v;
  }();
  auto id = [&](int i) {
    Token t = tok(names[i % names.size()].c_str());
    return kavrel3PExpr(p, TK_IDENT, nullptr, nullptr, &t);
  };
  Token alias = tok("r");
  ExprList *result = nullptr;
  for (int i = 0; i < kSelectColumns; i++) {
    // Column 0 is n0 + n1 * n2, column 1 is n1 + n2 * n3, and so on.
    Expr *product = kavrel3PExpr(p, TK_STAR, id(i + 1), id(i + 2), nullptr);
    result = kavrel3ExprListAppend(p, result, kavrel3PExpr(p, TK_PLUS, id(i), product, nullptr), &alias);
  }
  SrcList *from = nullptr;
  for (int i = 0; i < 4; i++) {
    Token t = tok(names[i].c_str());
    from = kavrel3SrcListAppendFromTerm(p, from, &t, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  Expr *where = nullptr;
  // The first round passes a null left side, so ten equalities need only nine ANDs, as the node
  // count assumes.
  for (int i = 0; i < 10; i++) where = kavrel3ExprAnd(p->connection, where, kavrel3PExpr(p, TK_EQUAL, id(i), id(i + 3), nullptr));
  ExprList *orderBy = nullptr;
  for (int i = 0; i < 10; i++) orderBy = kavrel3ExprListAppend(p, orderBy, id(i), nullptr);
  Token ten = tok("10");
  return kavrel3SelectNew(p, result, from, where, nullptr, nullptr, orderBy, 0,
                          kavrel3PExpr(p, TK_INTEGER, nullptr, nullptr, &ten), nullptr);
}

void BM_SelectBuild(benchmark::State &state) {
  Fixture f;
  for (auto _ : state) {
    Select *s = buildSelect(&f.parse);
    benchmark::DoNotOptimize(s);
    // Deletion is kept off the clock, unlike in the expression benchmark, so the figure covers
    // construction alone.
    state.PauseTiming();
    kavrel3SelectDelete(s);
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(kSelectNodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SelectBuild);

void BM_SelectDup(benchmark::State &state) {
  Fixture f;
  Select *original = buildSelect(&f.parse);
  for (auto _ : state) {
    Select *s = kavrel3SelectDup(f.db, original);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    kavrel3SelectDelete(s);
    state.ResumeTiming();
  }
  // The source tree stays alive through every copy and is deleted separately from them.
  kavrel3SelectDelete(original);
  state.counters["ns_per_node"] =
      benchmark::Counter(kSelectNodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SelectDup);

// 999 distinct names, the most a statement may number.
void BM_NumberNamedParameters(benchmark::State &state) {
  Fixture f;
  std::vector<std::string> names;
  for (int i = 0; i < 999; i++) names.push_back(":param" + std::to_string(i));
  std::vector<Expr *> nodes;
  for (const std::string &n : names) {
    Token t = tok(n.c_str());
    nodes.push_back(kavrel3PExpr(&f.parse, TK_VARIABLE, nullptr, nullptr, &t));
  }
  for (auto _ : state) {
    // Clearing both counts makes each round number the names from the start again; the namedVars
    // array itself is left for Fixture to free.
    f.parse.variableCount = 0;
    f.parse.namedVarCount = 0;
    for (Expr *e : nodes) kavrel3ExprAssignVarNumber(&f.parse, e);
    benchmark::DoNotOptimize(f.parse.variableCount);
  }
  for (Expr *e : nodes) kavrel3ExprDelete(e);
}
BENCHMARK(BM_NumberNamedParameters);

}  // namespace
