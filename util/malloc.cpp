// The accounted allocator: an 8-byte size header before every block, usage
// and high-water accounting, the memory alarm, and the fault injector that
// tests use to fail chosen allocations.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "util/mem.h"

namespace {

constexpr int kHeader = 8;

// The counters are atomics so that the common case (no alarm installed, no
// fault point armed) needs no mutex at all; the alarm and the fault injector
// are consulted under the static memory mutex, which also serialises every
// change to them.
struct MemState {
  i64 alarmThreshold;
  void (*alarmCallback)(void *, kavrel3_int64, int);
  void *alarmArg;
  bool alarmBusy;
  std::atomic<kavrel3_mutex *> mutex;
  std::atomic<i64> nowUsed;
  std::atomic<i64> mxUsed;
  // True while an alarm is installed or a fault point is armed: every
  // allocation then takes the mutex and the full path.
  std::atomic<bool> slowPath;
} mem;

struct FaultPoint {
  int countdown;
  int repeat;
  int benignCount;
  int failCount;
  u8 enabled;
  u8 benign;
} aFault[KAVREL_FAULTINJECTOR_COUNT];

kavrel3_mutex *memMutex() {
  // The static mutex array is initialised once and never freed, so the
  // pointer can be cached without a lock.
  kavrel3_mutex *m = mem.mutex.load(std::memory_order_acquire);
  if (!m) {
    m = kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MEM);
    mem.mutex.store(m, std::memory_order_release);
  }
  return m;
}

// REQUIRES: the memory mutex is held.
void refreshSlowPath() {
  bool slow = mem.alarmCallback != nullptr;
  for (const auto &f : aFault) slow = slow || f.enabled;
  mem.slowPath.store(slow, std::memory_order_relaxed);
}

i64 headerSize(void *p) {
  i64 n;
  std::memcpy(&n, static_cast<char *>(p) - kHeader, sizeof n);
  return n;
}

// The counters use sequentially consistent operations (on x86 they cost the
// same as relaxed ones for these read-modify-writes): a high-water reset
// stores the current use and then raises the mark again to a fresh reading,
// and only a single total order guarantees that this second reading sees
// every allocation whose own raise the store may have overwritten.
void raiseHighwater(i64 now) {
  i64 mx = mem.mxUsed.load();
  while (now > mx && !mem.mxUsed.compare_exchange_weak(mx, now)) {
  }
}

void account(i64 delta) { raiseHighwater(mem.nowUsed.fetch_add(delta) + delta); }

// One C-heap request with header and accounting; none when the heap refuses.
void *heapAlloc(int n) {
  char *p = static_cast<char *>(std::malloc(static_cast<size_t>(n) + kHeader));
  if (!p) return nullptr;
  i64 sz = n;
  std::memcpy(p, &sz, sizeof sz);
  account(sz);
  return p + kHeader;
}

// Resizes block p; on failure p is untouched.
void *heapRealloc(void *p, int n) {
  i64 old = headerSize(p);
  char *q = static_cast<char *>(
      std::realloc(static_cast<char *>(p) - kHeader, static_cast<size_t>(n) + kHeader));
  if (!q) return nullptr;
  i64 sz = n;
  std::memcpy(q, &sz, sizeof sz);
  account(sz - old);
  return q + kHeader;
}

// Alarm raised before growth when the threshold would be reached.
// REQUIRES: the memory mutex is held.
void maybeAlarm(int growth) {
  if (mem.alarmCallback &&
      mem.nowUsed.load(std::memory_order_relaxed) + growth >= mem.alarmThreshold) {
    kavrel3MemsysAlarm(growth);
  }
}

}  // namespace

void kavrel3MemsysAlarm(int nByte) {
  if (!mem.alarmCallback || mem.alarmBusy) return;
  mem.alarmBusy = true;
  auto cb = mem.alarmCallback;
  void *arg = mem.alarmArg;
  i64 used = mem.nowUsed.load(std::memory_order_relaxed);
  kavrel3_mutex_leave(memMutex());
  cb(arg, used, nByte);
  kavrel3_mutex_enter(memMutex());
  mem.alarmBusy = false;
}

void *kavrel3_malloc(int n) {
  if (n <= 0) return nullptr;
  if (!mem.slowPath.load(std::memory_order_relaxed)) {
    if (void *p = heapAlloc(n)) return p;
  }
  MutexGuard guard(memMutex());
  maybeAlarm(n);
  if (kavrel3FaultStep(KAVREL_FAULTINJECTOR_MALLOC)) return nullptr;
  void *p = heapAlloc(n);
  if (!p) {
    kavrel3MemsysAlarm(n);
    p = heapAlloc(n);
  }
  return p;
}

void kavrel3_free(void *p) {
  if (!p) return;
  account(-headerSize(p));
  std::free(static_cast<char *>(p) - kHeader);
}

void *kavrel3_realloc(void *p, int n) {
  if (!p) return kavrel3_malloc(n);
  if (n <= 0) {
    kavrel3_free(p);
    return nullptr;
  }
  if (!mem.slowPath.load(std::memory_order_relaxed)) {
    if (void *q = heapRealloc(p, n)) return q;
  }
  MutexGuard guard(memMutex());
  i64 growth = n - headerSize(p);
  if (growth > 0) maybeAlarm(static_cast<int>(growth));
  if (kavrel3FaultStep(KAVREL_FAULTINJECTOR_MALLOC)) return nullptr;
  void *q = heapRealloc(p, n);
  if (!q) {
    kavrel3MemsysAlarm(n);
    q = heapRealloc(p, n);
  }
  return q;
}

int kavrel3MallocSize(void *p) { return p ? static_cast<int>(headerSize(p)) : 0; }

void *kavrel3MallocZero(int n) {
  void *p = kavrel3_malloc(n);
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}

kavrel3_int64 kavrel3_memory_used(void) { return mem.nowUsed.load(std::memory_order_relaxed); }

kavrel3_int64 kavrel3_memory_highwater(int resetFlag) {
  MutexGuard guard(memMutex());
  i64 n = mem.mxUsed.load();
  if (resetFlag) {
    mem.mxUsed.store(mem.nowUsed.load());
    // An allocation between the reading and the store may have raised the
    // mark in vain; without this the mark could stay below the use.
    raiseHighwater(mem.nowUsed.load());
  }
  return n;
}

int kavrel3_memory_alarm(void (*xCallback)(void *, kavrel3_int64, int), void *pArg,
                         kavrel3_int64 iThreshold) {
  MutexGuard guard(memMutex());
  mem.alarmCallback = xCallback;
  mem.alarmArg = pArg;
  mem.alarmThreshold = iThreshold;
  refreshSlowPath();
  return KAVREL_OK;
}

int kavrel3_release_memory(int) { return 0; }

static void softHeapLimitEnforcer(void *, kavrel3_int64, int allocSize) {
  kavrel3_release_memory(allocSize);
}

void kavrel3_soft_heap_limit(int n) {
  if (n > 0) {
    kavrel3_memory_alarm(softHeapLimitEnforcer, nullptr, n);
  } else {
    kavrel3_memory_alarm(nullptr, nullptr, 0);
  }
  i64 excess = kavrel3_memory_used() - n;
  if (n > 0 && excess > 0) kavrel3_release_memory(static_cast<int>(excess & 0x7fffffff));
}

// ---- Fault injection -------------------------------------------------------

// The point number reaches these from kavrel3_test_control, so an unknown
// one answers like a point that never fails instead of indexing past aFault.
static bool validPoint(int id) { return id >= 0 && id < KAVREL_FAULTINJECTOR_COUNT; }

void kavrel3FaultConfig(int id, int nDelay, int nRepeat) {
  if (!validPoint(id)) return;
  MutexGuard guard(memMutex());
  aFault[id] = FaultPoint{nDelay, nRepeat, 0, 0, static_cast<u8>(nDelay >= 0), 0};
  refreshSlowPath();
}

// The fields are changed by allocations of any thread (under the memory
// mutex), so every reader and writer below takes it too.
int kavrel3FaultFailures(int id) {
  if (!validPoint(id)) return 0;
  MutexGuard guard(memMutex());
  return aFault[id].failCount;
}
int kavrel3FaultBenignFailures(int id) {
  if (!validPoint(id)) return 0;
  MutexGuard guard(memMutex());
  return aFault[id].benignCount;
}
int kavrel3FaultPending(int id) {
  if (!validPoint(id)) return -1;
  MutexGuard guard(memMutex());
  return aFault[id].enabled ? aFault[id].countdown : -1;
}

void kavrel3FaultBenign(int id, int enable) {
  MutexGuard guard(memMutex());
  if (id < 0) {
    for (auto &f : aFault) f.benign = static_cast<u8>(enable != 0);
  } else if (validPoint(id)) {
    aFault[id].benign = static_cast<u8>(enable != 0);
  }
}

int kavrel3FaultIsBenign(int id) {
  if (!validPoint(id)) return 0;
  MutexGuard guard(memMutex());
  return aFault[id].benign;
}

int kavrel3FaultStep(int id) {
  if (!validPoint(id)) return 0;
  FaultPoint &f = aFault[id];
  if (!f.enabled) return 0;
  if (f.countdown > 0) {
    f.countdown--;
    return 0;
  }
  f.failCount++;
  if (f.benign) f.benignCount++;
  f.repeat--;
  if (f.repeat <= 0) {
    f.enabled = 0;
    refreshSlowPath();
  }
  return 1;
}

// ---- Connection-aware allocation --------------------------------------------

void *kavrel3DbMallocRaw(kavrel3 *db, int n) {
  if (!db) return kavrel3_malloc(n);
  u8 *failed = kavrel3DbMallocFailedFlag(db);
  if (*failed) return nullptr;
  void *p = kavrel3_malloc(n);
  if (!p) *failed = 1;
  return p;
}

void *kavrel3DbMallocZero(kavrel3 *db, int n) {
  void *p = kavrel3DbMallocRaw(db, n);
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}

void *kavrel3DbRealloc(kavrel3 *db, void *p, int n) {
  if (!db) return kavrel3_realloc(p, n);
  u8 *failed = kavrel3DbMallocFailedFlag(db);
  if (*failed) return nullptr;
  void *q = kavrel3_realloc(p, n);
  if (!q && n > 0) *failed = 1;
  return q;
}

void *kavrel3DbReallocOrFree(kavrel3 *db, void *p, int n) {
  void *q = kavrel3DbRealloc(db, p, n);
  if (!q && n > 0) kavrel3_free(p);
  return q;
}

char *kavrel3StrNDup(const char *z, int n) {
  if (!z) return nullptr;
  char *p = static_cast<char *>(kavrel3_malloc(n + 1));
  if (p) {
    std::memcpy(p, z, static_cast<size_t>(n));
    p[n] = 0;
  }
  return p;
}

char *kavrel3StrDup(const char *z) {
  return z ? kavrel3StrNDup(z, static_cast<int>(std::strlen(z))) : nullptr;
}

char *kavrel3DbStrNDup(kavrel3 *db, const char *z, int n) {
  if (!z) return nullptr;
  if (!db) return kavrel3StrNDup(z, n);
  u8 *failed = kavrel3DbMallocFailedFlag(db);
  if (*failed) return nullptr;
  char *p = kavrel3StrNDup(z, n);
  if (!p) *failed = 1;
  return p;
}

char *kavrel3DbStrDup(kavrel3 *db, const char *z) {
  return z ? kavrel3DbStrNDup(db, z, static_cast<int>(std::strlen(z))) : nullptr;
}

void kavrel3SetString(char **pz, ...) {
  va_list ap;
  size_t n = 0;
  va_start(ap, pz);
  while (const char *z = va_arg(ap, const char *)) n += std::strlen(z);
  va_end(ap);
  kavrel3_free(*pz);
  char *out = static_cast<char *>(kavrel3_malloc(static_cast<int>(n + 1)));
  *pz = out;
  if (!out) return;
  va_start(ap, pz);
  while (const char *z = va_arg(ap, const char *)) {
    size_t len = std::strlen(z);
    std::memcpy(out, z, len);
    out += len;
  }
  va_end(ap);
  *out = 0;
}
