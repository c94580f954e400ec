// Out-of-memory harness: drives the allocator's fault injector over every
// allocation of a piece of work (see oom_harness.h).
#include "tests/support/oom_harness.h"

#include <gtest/gtest.h>

#include "util/mem.h"

namespace {

// A pass that never completes means the work allocates without bound or
// retries failed allocations forever; stop instead of hanging the suite.
constexpr int kMaxRunsPerPass = 200000;
// "Every one after it": more failures than any single run can request.
constexpr int kRepeatForever = 1 << 30;

void disarm() { kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0); }

// Scope guard so an early return still leaves the injector disarmed.
struct Disarm {
  ~Disarm() { disarm(); }
};

}  // namespace

OomReport kavrelRunWithOom(const std::function<int()> &work) {
  OomReport report;
  Disarm guard;
  for (int pass = 0; pass < 2; pass++) {
    const int repeat = pass == 0 ? 1 : kRepeatForever;
    bool completed = false;
    for (int n = 0; n < kMaxRunsPerPass && !completed; n++) {
      SCOPED_TRACE(testing::Message() << "out-of-memory pass " << (pass + 1) << " ("
                                      << (pass == 0 ? "single failure" : "persistent failure")
                                      << "), failing allocation " << n);
      const kavrel3_int64 before = kavrel3_memory_used();
      kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, n, repeat);
      const int rc = work();
      const int injected = kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC);
      const int pending = kavrel3FaultPending(KAVREL_FAULTINJECTOR_MALLOC);
      disarm();
      report.runs++;

      EXPECT_TRUE(rc == KAVREL_OK || rc == KAVREL_NOMEM) << "result code " << rc;
      EXPECT_EQ(kavrel3_memory_used(), before) << "bytes not given back";
      if (injected == 0) {
        EXPECT_EQ(rc, KAVREL_OK) << "run with no injected failure";
        completed = true;
        // The countdown left over tells how many allocations the run made.
        if (pass == 0) report.allocations = n - pending;
      } else if (rc == KAVREL_NOMEM) {
        report.nomemRuns++;
      } else {
        report.recoveredRuns++;
      }
    }
    EXPECT_TRUE(completed) << "out-of-memory pass " << (pass + 1) << " did not finish within "
                           << kMaxRunsPerPass << " runs";
  }
  return report;
}
