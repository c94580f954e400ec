// Loading a schema of 1,000 tables with 2,000 indexes: every master row is
// replayed through the row callback, as the master query hands them over,
// and the schema is emptied again between runs. The master query's own scan
// is not in the figure (the statement interface is not in the tree yet).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "codegen/schema.h"
#include "main/conn.h"

namespace {

struct Row {
  std::string name, root, sql;
};

std::vector<Row> makeRows(int tables) {
  std::vector<Row> rows;
  int root = 2;
  for (int t = 0; t < tables; t++) {
    const std::string name = "t" + std::to_string(t);
    rows.push_back({name, std::to_string(root++),
                    "CREATE TABLE " + name +
                        "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL DEFAULT 0, qty INTEGER, "
                        "created_at TEXT, kind VARCHAR(20) COLLATE nocase)"});
    rows.push_back({name + "_name", std::to_string(root++), "CREATE INDEX " + name + "_name ON " + name + "(name)"});
    rows.push_back({name + "_kind", std::to_string(root++),
                    "CREATE UNIQUE INDEX " + name + "_kind ON " + name + "(kind, created_at DESC)"});
  }
  return rows;
}

void BM_LoadSchema(benchmark::State &state) {
  const std::vector<Row> rows = makeRows(static_cast<int>(state.range(0)));
  kavrel3 *db = nullptr;
  kavrel3_open(":memory:", &db);
  char *error = nullptr;
  for (auto _ : state) {
    kavrel3ResetInternalSchema(db, 0);
    kavrel3Init(db, &error);
    db->busy = 1;
    InitData data{db, 0, &error, KAVREL_OK};
    for (const Row &row : rows) {
      char *argv[3] = {const_cast<char *>(row.name.c_str()), const_cast<char *>(row.root.c_str()),
                       const_cast<char *>(row.sql.c_str())};
      if (kavrel3InitCallback(&data, 3, argv, nullptr) != 0) state.SkipWithError(error ? error : "load failed");
    }
    db->busy = 0;
  }
  state.counters["tables"] = static_cast<double>(state.range(0));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
  kavrel3_free(error);
  kavrel3_close(db);
}
BENCHMARK(BM_LoadSchema)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
