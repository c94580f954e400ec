// Mutexes over POSIX threads. Every kind is recursive (the static ones must be,
// and a recursive fast mutex costs nothing we measure); the reference count and
// owner are bookkeeping for the held/not-held consistency checks only.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "util/mem.h"

struct kavrel3_mutex {
  pthread_mutex_t mutex;
  int kind;
  std::atomic<int> refs;
  std::atomic<pthread_t> owner;
};

namespace {

constexpr int kStaticFirst = 2;
constexpr int kStaticCount = 6;

alignas(kavrel3_mutex) unsigned char staticStorage[kStaticCount][sizeof(kavrel3_mutex)];
std::atomic<bool> staticReady{false};
std::atomic<int> staticInitCounter{0};

void initMutex(kavrel3_mutex *m, int kind) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  m->kind = kind;
}

kavrel3_mutex *staticMutex(int i) {
  return std::launder(reinterpret_cast<kavrel3_mutex *>(staticStorage[i]));
}

void initStaticMutexes() {
  while (!staticReady.load(std::memory_order_acquire)) {
    if (staticInitCounter.fetch_add(1) == 0) {
      for (int i = 0; i < kStaticCount; i++) {
        auto *m = new (staticStorage[i]) kavrel3_mutex{};
        initMutex(m, kStaticFirst + i);
      }
      staticReady.store(true, std::memory_order_release);
    } else {
      usleep(1000);
    }
  }
}

}  // namespace

kavrel3_mutex *kavrel3_mutex_alloc(int kind) {
  if (kind == KAVREL_MUTEX_FAST || kind == KAVREL_MUTEX_RECURSIVE) {
    void *p = kavrel3MallocZero(sizeof(kavrel3_mutex));
    if (!p) return nullptr;
    auto *m = new (p) kavrel3_mutex{};
    initMutex(m, kind);
    return m;
  }
  if (kind < kStaticFirst || kind >= kStaticFirst + kStaticCount) return nullptr;
  initStaticMutexes();
  return staticMutex(kind - kStaticFirst);
}

void kavrel3_mutex_free(kavrel3_mutex *m) {
  if (!m || m->kind >= kStaticFirst) return;
  pthread_mutex_destroy(&m->mutex);
  m->~kavrel3_mutex();
  kavrel3_free(m);
}

void kavrel3_mutex_enter(kavrel3_mutex *m) {
  if (!m) return;
  pthread_mutex_lock(&m->mutex);
  // Only the holder writes refs and owner, so plain relaxed loads and stores
  // suffice (no locked read-modify-write on every entry); the atomics only
  // keep the held/notheld checks of other threads free of data races.
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->refs.store(m->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void kavrel3_mutex_leave(kavrel3_mutex *m) {
  if (!m) return;
  m->refs.store(m->refs.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  pthread_mutex_unlock(&m->mutex);
}

int kavrel3_mutex_try(kavrel3_mutex *) { return KAVREL_BUSY; }

int kavrel3_mutex_held(kavrel3_mutex *m) {
  return !m || (m->refs.load(std::memory_order_relaxed) != 0 &&
                pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self()));
}

int kavrel3_mutex_notheld(kavrel3_mutex *m) {
  return !m || m->refs.load(std::memory_order_relaxed) == 0 ||
         !pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}
