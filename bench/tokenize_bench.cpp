// Throughput of the SQL tokenizer and keyword lookup, and of the varint and
// UTF conversions that every record and text value passes through.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parse/tokenize.h"
#include "util/util.h"

namespace {

// Each benchmark prepares its input before the timed loop, runs one low-level routine over it, and
// hands a result to DoNotOptimize so the calls cannot be discarded. After the loop it reports
// throughput in bytes or items, scaled by the iteration count. The benchmarks share no mutable
// state and can run in any order.
const char *kSql =
    "SELECT a.name, count(*) AS n, sum(b.price * 1.5e2) FROM items AS a LEFT OUTER JOIN "
    "prices b ON a.id = b.item_id WHERE a.kind IN ('x', 'y''z') AND b.price >= ?1 "
    "GROUP BY a.name HAVING n > 3 ORDER BY n DESC LIMIT 10 OFFSET :off; -- done\n";

void BM_Tokenize(benchmark::State &state) {
  std::string sql;
  for (int i = 0; i < 20; i++) sql += kSql;
  const auto *z = reinterpret_cast<const unsigned char *>(sql.c_str());
  for (auto _ : state) {
    int kinds = 0;
    // The returned token length alone advances i, so it must be positive; the string's terminating
    // NUL ends the scan.
    for (size_t i = 0; z[i];) {
      int kind;
      i += kavrel3GetToken(z + i, &kind);
      kinds += kind;
    }
    benchmark::DoNotOptimize(kinds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_Tokenize);

void BM_KeywordCode(benchmark::State &state) {
  const std::vector<std::string> words = {"SELECT", "from", "Where", "tablename", "ORDER", "x1",
                                          "CURRENT_TIMESTAMP", "autoincrement", "col", "JOIN"};
  for (auto _ : state) {
    int sum = 0;
    for (const auto &w : words) {
      sum += kavrel3KeywordCode(reinterpret_cast<const unsigned char *>(w.data()), static_cast<int>(w.size()));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_KeywordCode);

void BM_VarintRoundTrip(benchmark::State &state) {
  std::vector<u64> values;
  // Value i is 2^i + i: 1 for i = 0, 135 for i = 7, 2^63 + 63 for i = 63, so the encodings cover
  // small to very large numbers.
  for (int i = 0; i < 64; i++) values.push_back((u64{1} << i) + static_cast<u64>(i));
  unsigned char buf[9];
  for (auto _ : state) {
    u64 sum = 0;
    for (u64 v : values) {
      kavrel3PutVarint(buf, v);
      u64 back;
      kavrel3GetVarint(buf, &back);
      // The total of all 64 values exceeds 64 bits; unsigned arithmetic wraps it harmlessly to
      // 2015.
      sum += back;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_VarintRoundTrip);

void BM_Utf8ToUtf16(benchmark::State &state) {
  std::string text;
  for (int i = 0; i < 100; i++) text += "plain ascii and caf\xc3\xa9 and \xe2\x82\xac ";
  for (auto _ : state) {
    int n = 0;
    // The converted buffer belongs to the caller, so releasing it is part of the measured time.
    unsigned char *out = kavrel3UtfTranslate(nullptr, reinterpret_cast<const unsigned char *>(text.data()),
                                             static_cast<int>(text.size()), KAVREL_UTF8, KAVREL_UTF16LE, &n);
    benchmark::DoNotOptimize(out);
    kavrel3_free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16);

} // namespace
