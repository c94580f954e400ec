// The engine's pseudo-random numbers (new rowids, temporary names, journal
// nonces): an RC4 keystream seeded once from the default OS interface, with a
// saved copy of the state so tests can replay a sequence.
#include <unistd.h>

#include <cstring>

#include "util/mem.h"

namespace {

struct Prng {
  u8 isInit;
  u8 i;
  u8 j;
  u8 s[256];
};

// Guarded by the static PRNG mutex.
Prng kavrel3Prng;
Prng kavrel3SavedPrng;
// Process that keyed the state: a forked child inherits the permutation, and
// two processes drawing the same journal nonces and temporary names would
// collide, so a child keys its own.
pid_t seededBy;

// One keystream byte. On first use (or after a reset) the permutation is
// keyed from 256 bytes of OS entropy. Unlike textbook RC4, j is carried over
// from keying into generation, not reset to 0; replayed sequences rely on it.
// u8 arithmetic gives the modulo-256 indexing for free.
u8 randomByte() {
  Prng &p = kavrel3Prng;
  if (!p.isInit) {
    char key[256];
    std::memset(key, 0, sizeof key);
    p.i = 0;
    p.j = 0;
    // With every implementation unregistered there is no entropy source;
    // the all-zero key still gives a usable, if predictable, sequence.
    if (kavrel3_vfs *vfs = kavrel3_vfs_find(nullptr)) vfs->xRandomness(vfs, 256, key);
    for (int k = 0; k < 256; k++) p.s[k] = static_cast<u8>(k);
    for (int k = 0; k < 256; k++) {
      p.j = static_cast<u8>(p.j + p.s[k] + static_cast<u8>(key[k]));
      u8 t = p.s[p.j];
      p.s[p.j] = p.s[k];
      p.s[k] = t;
    }
    p.isInit = 1;
  }
  p.i = static_cast<u8>(p.i + 1);
  u8 t = p.s[p.i];
  p.j = static_cast<u8>(p.j + t);
  p.s[p.i] = p.s[p.j];
  p.s[p.j] = t;
  return p.s[static_cast<u8>(t + p.s[p.i])];
}

kavrel3_mutex *prngMutex() { return kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_PRNG); }

}  // namespace

void kavrel3_randomness(int N, void *P) {
  auto *out = static_cast<unsigned char *>(P);
  MutexGuard guard(prngMutex());
  pid_t me = getpid();
  if (kavrel3Prng.isInit && seededBy != me) kavrel3Prng.isInit = 0;
  seededBy = me;
  for (int k = 0; k < N; k++) out[k] = randomByte();
}

void kavrel3PrngSaveState(void) {
  MutexGuard guard(prngMutex());
  std::memcpy(&kavrel3SavedPrng, &kavrel3Prng, sizeof kavrel3Prng);
}

void kavrel3PrngRestoreState(void) {
  MutexGuard guard(prngMutex());
  std::memcpy(&kavrel3Prng, &kavrel3SavedPrng, sizeof kavrel3Prng);
}

void kavrel3PrngResetState(void) {
  MutexGuard guard(prngMutex());
  kavrel3Prng.isInit = 0;
}
