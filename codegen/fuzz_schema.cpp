// libFuzzer target: each line of the input is the sql of one master row,
// replayed into a schema being loaded as the master query's rows are. Any
// crash, leak or sanitizer report is a finding, and so is memory left
// allocated once the connection is closed; messages are not.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codegen/parse_context.h"
#include "codegen/schema.h"

namespace {

constexpr size_t kMaxInput = 1 << 14;
constexpr int kMaxRows = 32;

kavrel3 *openConnection() {
  kavrel3 *d = nullptr;
  if (kavrel3_open(":memory:", &d) != KAVREL_OK) std::abort();
  return d;
}

// Process-wide state (mutexes, the file-system registry) is set up by the
// first open and kept; a warm-up open and close leaves only that behind.
bool warmedUp() {
  static const bool done = [] {
    kavrel3_close(openConnection());
    return true;
  }();
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  // A connection of its own per input: loading may also register what the
  // connection keeps until close (an unknown collation's empty entry, say),
  // so the leak check spans open to close.
  warmedUp();
  const long long before = kavrel3_memory_used();
  kavrel3 *db = openConnection();
  char *error = nullptr;
  if (kavrel3Init(db, &error) != KAVREL_OK) std::abort();
  const std::string input(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  for (int n = 0; n < kMaxRows && at <= input.size(); n++) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string sql = input.substr(at, end - at);
    const std::string name = "o" + std::to_string(n);
    const std::string root = std::to_string(n + 2);
    char *argv[3] = {const_cast<char *>(name.c_str()), const_cast<char *>(root.c_str()), sql.data()};
    InitData init{db, n % 2, &error, KAVREL_OK};
    db->busy = 1;
    kavrel3InitCallback(&init, 3, argv, nullptr);
    db->busy = 0;
    // A constraint index's row without sql, for each object so far.
    argv[2] = nullptr;
    kavrel3InitCallback(&init, 3, argv, nullptr);
    at = end + 1;
  }
  kavrel3_free(error);
  db->mallocFailed = 0;
  kavrel3ResetInternalSchema(db, 0);
  if (kavrel3_close(db) != KAVREL_OK) std::abort();
  if (kavrel3_memory_used() != before) std::abort();
  return 0;
}
