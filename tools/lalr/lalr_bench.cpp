// Run time of the generator on the SQL grammar (read, build, pack, write to
// memory), with the packed table size and state count as counters.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "tools/lalr/lalr.h"

namespace {

void BM_GenerateSqlParser(benchmark::State &state) {
  std::ifstream in(KAVREL_SOURCE_DIR "/parse/parse.y");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  kavrel_lalr::Grammar g;
  kavrel_lalr::Tables t;
  std::vector<kavrel_lalr::Diagnostic> diags;
  if (!kavrel_lalr::readGrammar("parse.y", text, g, diags) || !kavrel_lalr::buildTables(g, t, diags)) {
    state.SkipWithError("the SQL grammar does not build");
    return;
  }
  for (auto _ : state) {
    kavrel_lalr::Output out;
    diags.clear();
    benchmark::DoNotOptimize(kavrel_lalr::generate("parse.y", text, "parse.cpp", "parse.h", out, diags));
  }
  state.counters["states"] = t.nState;
  state.counters["packed_slots"] = static_cast<double>(t.action.size());
}
BENCHMARK(BM_GenerateSqlParser)->Unit(benchmark::kMillisecond);

} // namespace
