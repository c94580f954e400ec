// Bitvec: the set of page numbers that the pager keeps for "already in the
// rollback journal" and "already in the statement journal". Small sets are a
// bitmap, large sparse sets a small hash table, and large dense sets a tree
// of such nodes, so that memory follows the number of pages touched rather
// than the size of the file.
#include <cassert>
#include <cstring>

#include "pager/pager.h"

namespace {

constexpr int kBodyBytes = 500;
constexpr u32 kBitmapBits = kBodyBytes * 8;  // 4000: largest size kept as a bitmap
constexpr int kHashSlots = kBodyBytes / 4;   // 125
constexpr u32 kMaxHashed = 61;               // values held in hash form before splitting
constexpr int kChildren = 125;

u32 hashSlot(u32 i) { return static_cast<u32>((static_cast<u64>(i) * 37) % kHashSlots); }

}  // namespace

// One node. The three forms share the body; the pointer form is wider than
// 500 bytes on 64-bit hosts, so the record is larger than the 512-byte block
// of a 32-bit build, but the thresholds between the forms are unchanged.
struct Bitvec {
  u32 size;       // values 1..size
  u32 hashCount;  // values stored in hash form
  u32 divisor;    // non-zero: split form, each child covers divisor values
  union {
    u8 bitmap[kBodyBytes];
    u32 hash[kHashSlots];
    Bitvec *child[kChildren];
  } u;
};

Bitvec *kavrel3BitvecCreate(u32 iSize) {
  auto *p = static_cast<Bitvec *>(kavrel3MallocZero(sizeof(Bitvec)));
  if (p) p->size = iSize;
  return p;
}

int kavrel3BitvecTest(Bitvec *p, u32 i) {
  if (p == nullptr || i == 0 || i > p->size) return 0;
  while (p->divisor) {
    u32 bin = (i - 1) / p->divisor;
    i = (i - 1) % p->divisor + 1;
    p = p->u.child[bin];
    if (p == nullptr) return 0;
  }
  if (p->size <= kBitmapBits) {
    return (p->u.bitmap[(i - 1) / 8] >> ((i - 1) % 8)) & 1;
  }
  for (u32 h = hashSlot(i); p->u.hash[h]; h = (h + 1) % kHashSlots) {
    if (p->u.hash[h] == i) return 1;
  }
  return 0;
}

static void hashInsert(Bitvec *p, u32 i) {
  u32 h = hashSlot(i);
  while (p->u.hash[h]) h = (h + 1) % kHashSlots;
  p->u.hash[h] = i;
  p->hashCount++;
}

static int bitvecSetSplit(Bitvec *p, u32 i);

int kavrel3BitvecSet(Bitvec *p, u32 i) {
  assert(p != nullptr);
  assert(i > 0 && i <= p->size);
  while (p->divisor) {
    u32 bin = (i - 1) / p->divisor;
    i = (i - 1) % p->divisor + 1;
    if (p->u.child[bin] == nullptr) {
      p->u.child[bin] = kavrel3BitvecCreate(p->divisor);
      if (p->u.child[bin] == nullptr) return KAVREL_NOMEM;
    }
    p = p->u.child[bin];
  }
  if (p->size <= kBitmapBits) {
    p->u.bitmap[(i - 1) / 8] |= static_cast<u8>(1u << ((i - 1) % 8));
    return KAVREL_OK;
  }
  for (u32 h = hashSlot(i); p->u.hash[h]; h = (h + 1) % kHashSlots) {
    if (p->u.hash[h] == i) return KAVREL_OK;
  }
  if (p->hashCount < kMaxHashed) {
    hashInsert(p, i);
    return KAVREL_OK;
  }
  return bitvecSetSplit(p, i);
}

// The 62nd distinct value of a hash node: the node becomes 125 children and
// every value moves down. On failure the node is restored, so the set is
// unchanged.
static int bitvecSetSplit(Bitvec *p, u32 i) {
  u32 saved[kHashSlots];
  std::memcpy(saved, p->u.hash, sizeof(saved));
  u32 savedCount = p->hashCount;
  std::memset(&p->u, 0, sizeof(p->u));
  p->hashCount = 0;
  p->divisor = (p->size + kChildren - 1) / kChildren;
  int rc = kavrel3BitvecSet(p, i);
  for (int k = 0; rc == KAVREL_OK && k < kHashSlots; k++) {
    if (saved[k]) rc = kavrel3BitvecSet(p, saved[k]);
  }
  if (rc != KAVREL_OK) {
    for (int k = 0; k < kChildren; k++) kavrel3BitvecDestroy(p->u.child[k]);
    p->divisor = 0;
    std::memcpy(p->u.hash, saved, sizeof(saved));
    p->hashCount = savedCount;
  }
  return rc;
}

void kavrel3BitvecClear(Bitvec *p, u32 i) {
  if (p == nullptr || i == 0 || i > p->size) return;
  while (p->divisor) {
    u32 bin = (i - 1) / p->divisor;
    i = (i - 1) % p->divisor + 1;
    p = p->u.child[bin];
    if (p == nullptr) return;
  }
  if (p->size <= kBitmapBits) {
    p->u.bitmap[(i - 1) / 8] &= static_cast<u8>(~(1u << ((i - 1) % 8)));
    return;
  }
  // Open addressing cannot simply empty a slot (it would cut probe chains),
  // so the table is rebuilt without the value.
  u32 saved[kHashSlots];
  std::memcpy(saved, p->u.hash, sizeof(saved));
  std::memset(p->u.hash, 0, sizeof(p->u.hash));
  p->hashCount = 0;
  for (u32 v : saved) {
    if (v && v != i) hashInsert(p, v);
  }
}

void kavrel3BitvecDestroy(Bitvec *p) {
  if (p == nullptr) return;
  if (p->divisor) {
    for (Bitvec *c : p->u.child) kavrel3BitvecDestroy(c);
  }
  kavrel3_free(p);
}

int kavrel3BitvecBuiltinTest(int size, int *aOp) {
  if (size <= 0 || aOp == nullptr) return 0;
  int rc = -1;
  Bitvec *pBitvec = kavrel3BitvecCreate(static_cast<u32>(size));
  auto *pV = static_cast<u8 *>(kavrel3MallocZero((size + 7) / 8 + 1));
  if (pBitvec == nullptr || pV == nullptr) goto done;
  {
    int pc = 0;
    while (aOp[pc]) {
      int op = aOp[pc];
      int nx;
      u32 value;
      bool hasStep = (op == 1 || op == 2 || op == 5);
      // The repeat count and the start live in the program itself and are
      // updated there, as the test-control caller expects.
      if (hasStep) {
        value = static_cast<u32>(aOp[pc + 2] - 1);
        aOp[pc + 2] += aOp[pc + 3];
        nx = 4;
      } else {
        kavrel3_randomness(sizeof(value), &value);
        nx = 2;
      }
      if (--aOp[pc + 1] <= 0) pc += nx;
      value = (value & 0x7fffffffu) % static_cast<u32>(size);
      u32 bit = value + 1;
      if (op & 1) {
        pV[value / 8] |= static_cast<u8>(1u << (value % 8));
        if (op != 5 && kavrel3BitvecSet(pBitvec, bit) != KAVREL_OK) goto done;
      } else {
        pV[value / 8] &= static_cast<u8>(~(1u << (value % 8)));
        kavrel3BitvecClear(pBitvec, bit);
      }
    }
    rc = kavrel3BitvecTest(nullptr, 0) + kavrel3BitvecTest(pBitvec, static_cast<u32>(size) + 1) +
         kavrel3BitvecTest(pBitvec, 0);
    for (int i = 1; i <= size; i++) {
      int inPlain = (pV[(i - 1) / 8] >> ((i - 1) % 8)) & 1;
      if (inPlain != kavrel3BitvecTest(pBitvec, static_cast<u32>(i))) {
        rc = i;
        break;
      }
    }
  }
done:
  kavrel3_free(pV);
  kavrel3BitvecDestroy(pBitvec);
  return rc;
}
