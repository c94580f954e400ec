// Memory, mutexes, random numbers and the generic hash table: the lowest layer
// of the engine. Every engine allocation goes through kavrel3_malloc so that
// accounting and fault injection see all of it.
#ifndef KAVREL_UTIL_MEM_H
#define KAVREL_UTIL_MEM_H

#include <cstdint>

#include "kavrel3.h"

using u8 = std::uint8_t;
using i8 = std::int8_t;
using u16 = std::uint16_t;
using i16 = std::int16_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// ---- Allocator ------------------------------------------------------------
// kavrel3_malloc/realloc/free are public; these are the internal companions.

// Requested size recorded in the block's header; 0 for none.
int kavrel3MallocSize(void *p);
// kavrel3_malloc followed by zero-fill; none on failure or size <= 0.
void *kavrel3MallocZero(int n);

// Connection-aware allocation (the out-of-memory convention): when
// db->mallocFailed is set these fail at once; a failure sets it. db may be
// null, in which case they behave like the plain allocator.
void *kavrel3DbMallocRaw(kavrel3 *db, int n);
void *kavrel3DbMallocZero(kavrel3 *db, int n);
// On failure the old block stays valid and owned by the caller.
void *kavrel3DbRealloc(kavrel3 *db, void *p, int n);
// On failure the old block is freed.
void *kavrel3DbReallocOrFree(kavrel3 *db, void *p, int n);

// Copies owned by the caller (kavrel3_free). Absent text gives none.
char *kavrel3StrDup(const char *z);
char *kavrel3StrNDup(const char *z, int n);
char *kavrel3DbStrDup(kavrel3 *db, const char *z);
char *kavrel3DbStrNDup(kavrel3 *db, const char *z, int n);
// Frees *pz and replaces it by the concatenation of the texts up to a null.
void kavrel3SetString(char **pz, ...);

// ---- The connection, as this layer sees it ----------------------------------
// The connection record is defined above this layer; the allocator and the
// formatter reach the two things they need of it only through these calls,
// which are defined beside the record (main/conn_access.cpp). db is not null.

// The connection's out-of-memory flag, readable and writable in place.
u8 *kavrel3DbMallocFailedFlag(kavrel3 *db);
// The connection's current value of limit id (KAVREL_LIMIT_...).
int kavrel3DbLimit(kavrel3 *db, int id);

// Raises the memory alarm; REQUIRES: the memory mutex is held.
void kavrel3MemsysAlarm(int nByte);

// ---- Fault injection ------------------------------------------------------
#define KAVREL_FAULTINJECTOR_MALLOC 0
#define KAVREL_FAULTINJECTOR_COUNT 1

void kavrel3FaultConfig(int id, int nDelay, int nRepeat);
int kavrel3FaultFailures(int id);
int kavrel3FaultBenignFailures(int id);
int kavrel3FaultPending(int id);
// Switches benign mode; id < 0 means every point.
void kavrel3FaultBenign(int id, int enable);
// Current benign mode of point id (0 or 1).
int kavrel3FaultIsBenign(int id);
// 1 when the next operation of point id must fail. REQUIRES: the memory
// mutex is held (the allocator calls it on its slow path).
int kavrel3FaultStep(int id);

// RAII: failures inside the scope are benign (their harm is only a missed
// optimisation, such as a hash table that keeps its old size). Scopes nest:
// leaving an inner one restores the mode the outer one set.
struct BenignMallocScope {
  BenignMallocScope() : prior_(kavrel3FaultIsBenign(KAVREL_FAULTINJECTOR_MALLOC)) {
    kavrel3FaultBenign(-1, 1);
  }
  ~BenignMallocScope() { kavrel3FaultBenign(-1, prior_); }
  BenignMallocScope(const BenignMallocScope &) = delete;
  BenignMallocScope &operator=(const BenignMallocScope &) = delete;

 private:
  int prior_;
};

// ---- Mutexes --------------------------------------------------------------
// RAII holder for a kavrel3_mutex (null is allowed and means no locking).
class MutexGuard {
 public:
  explicit MutexGuard(kavrel3_mutex *m) : m_(m) {
    if (m_) kavrel3_mutex_enter(m_);
  }
  ~MutexGuard() {
    if (m_) kavrel3_mutex_leave(m_);
  }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  kavrel3_mutex *m_;
};

// ---- Random numbers -------------------------------------------------------
void kavrel3PrngSaveState(void);
void kavrel3PrngRestoreState(void);
void kavrel3PrngResetState(void);

#endif
