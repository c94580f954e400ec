// Parse-only throughput of the SQL front end (tokenize, parse, build and free
// the trees; the statement coders are not involved) over a generated mix of
// SELECT, INSERT, UPDATE and CREATE TABLE, with the size of the generated
// tables as a counter (the generator's own run time is in bench_lalr).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "codegen/parse_context.h"
#include "parse/parse.h"
#include "parse/parser.h"
#include "vdbe/vdbe.h"

namespace {

// A fixed pseudo-random script of statements, each ended by a semicolon.
std::string makeScript(int statements) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char *const columns[] = {"id", "name", "price", "qty", "created_at", "kind"};
  auto column = [&] { return std::string(columns[pick(6)]); };
  auto value = [&]() -> std::string {
    // Yields an integer, a quoted string, a decimal ending in .25 or a numbered parameter from ?1
    // to ?9, so the scripts exercise each of these token kinds.
    switch (pick(4)) {
      case 0: return std::to_string(pick(100000));
      case 1: return "'" + column() + "_" + std::to_string(pick(1000)) + "'";
      case 2: return std::to_string(pick(1000)) + ".25";
      default: return "?" + std::to_string(1 + pick(9));
    }
  };
  auto condition = [&] {
    std::string c = column() + (pick(2) ? " = " : " > ") + value();
    if (pick(2)) c += " AND " + column() + " BETWEEN " + value() + " AND " + value();
    if (pick(3) == 0) c += " OR " + column() + " LIKE 'a%'";
    return c;
  };
  std::string script;
  for (int i = 0; i < statements; i++) {
    // The kinds take turns, so 400 statements hold 100 of each. Only the details inside a
    // statement are random.
    switch (i % 4) {
      case 0:
        script += "SELECT " + column() + ", count(*) AS n, sum(" + column() + " * 2) FROM items AS a JOIN kinds k ON a.kind = k.id WHERE " +
                  condition() + " GROUP BY 1 ORDER BY n DESC LIMIT 10";
        break;
      case 1:
        script += "INSERT INTO items(" + column() + ", " + column() + ", " + column() + ") VALUES(" + value() + ", " +
                  value() + ", " + value() + ")";
        break;
      case 2:
        script += "UPDATE items SET " + column() + " = " + column() + " + " + value() + " WHERE " + condition();
        break;
      default:
        // The index i makes each table name different: t3, t7, t11 and so on.
        script += "CREATE TABLE t" + std::to_string(i) +
                  "(id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL DEFAULT '', price DECIMAL(10, 2), "
                  "kind INTEGER REFERENCES kinds(id), UNIQUE(name, kind))";
        break;
    }
    script += ";\n";
  }
  return script;
}

void BM_ParseMix(benchmark::State &state) {
  const std::string script = makeScript(400);
  kavrel3 *db = nullptr;
  if (kavrel3_open(":memory:", &db) != KAVREL_OK) {
    state.SkipWithError("cannot open a connection");
    return;
  }
  int64_t statements = 0;
  for (auto _ : state) {
    // Each pass parses from sql and moves on to the tail the parser reports, so the script is
    // consumed piece by piece without being split beforehand.
    for (const char *sql = script.c_str(); *sql;) {
      // A new zeroed context for each statement keeps errors and results from carrying over; only
      // the connection is shared.
      Parse parse{};
      parse.connection = db;
      char *message = nullptr;
      kavrel3RunParser(&parse, sql, &message);
      // Error texts are released without being reported, so a rejected statement doesn't stop the
      // loop by itself.
      kavrel3_free(message);
      kavrel3_free(parse.errorMessage);
      // Deleted while db is still open, and only if the parse left a program behind.
      if (parse.program) kavrel3VdbeDelete(parse.program);
      // Without a tail beyond sql the loop would parse the same text forever, so it leaves the
      // script here, and that last piece isn't counted.
      if (!parse.tailText || parse.tailText <= sql) break;
      sql = parse.tailText;
      statements++;
    }
  }
  kavrel3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
  // kIsRate divides the total by the elapsed time, so statements is added up over all iterations
  // and not reset.
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsRate);
  // This and the state count come from the parser's tables and don't depend on the script or the
  // timing.
  state.counters["table_bytes"] = kavrel3ParserTableBytes;
  state.counters["states"] = kavrel3ParserStateCount;
}
BENCHMARK(BM_ParseMix)->Unit(benchmark::kMillisecond);

}  // namespace
