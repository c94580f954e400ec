// libFuzzer target: the input is SQL text. Every statement in it is compiled
// in turn (following the tail, as preparing a script does). Any crash, hang,
// leak or sanitizer report is a finding, and so is memory left allocated
// after a statement's clean-up; result codes and messages are not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "parse/parser.h"
#include "vdbe/vdbe.h"

namespace {

// Bounds that keep one input fast whatever it holds.
constexpr size_t kMaxInput = 1 << 16;
constexpr int kMaxStatements = 64;

kavrel3 *connection() {
  static kavrel3 *db = [] {
    kavrel3 *d = nullptr;
    if (kavrel3_open(":memory:", &d) != KAVREL_OK) std::abort();
    // The schemas load and the temp database opens on first use and then
    // stay: done here, so that each statement gives back all it took.
    Parse parse{};
    parse.connection = d;
    if (kavrel3OpenTempDatabase(&parse) != 0 || kavrel3ReadSchema(&parse) != KAVREL_OK) std::abort();
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  kavrel3 *db = connection();
  const char *sql = text.data();
  for (int n = 0; n < kMaxStatements && *sql; n++) {
    const long long before = kavrel3_memory_used();
    Parse parse{};
    parse.connection = db;
    char *message = nullptr;
    kavrel3RunParser(&parse, sql, &message);
    const char *tail = parse.tailText;
    kavrel3_free(message);
    kavrel3_free(parse.errorMessage);
    if (parse.program) kavrel3VdbeDelete(parse.program);
    db->mallocFailed = 0;
    if (kavrel3_memory_used() != before) std::abort();
    // A statement that made no progress (an error before its semicolon)
    // ends the script, as it would for a caller.
    if (!tail || tail <= sql || parse.resultCode != KAVREL_DONE) break;
    sql = tail;
  }
  return 0;
}
