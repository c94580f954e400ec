// The generic chained hash table used by the schema, the function, collation
// and module registries and many smaller maps. All elements sit on one doubly
// linked list, grouped by bucket; a bucket records its first element and how
// many of the following list elements belong to it.
#include "util/hash.h"

#include <cassert>
#include <cstring>

#include "util/util.h"

namespace {

// A text key given with length 0 or less stands for the text's own length.
// Every entry point normalises through here, so the stored length, the hash
// and the comparison always agree on what the key is.
int keyLength(const Hash *h, const void *pKey, int nKey) {
  if (h->keyClass == KAVREL_HASH_STRING && nKey <= 0 && pKey) {
    return static_cast<int>(std::strlen(static_cast<const char *>(pKey)));
  }
  return nKey;
}

int hashKey(const Hash *h, const void *pKey, int nKey) {
  // Unsigned arithmetic: the shifts wrap instead of overflowing.
  unsigned int v = 0;
  const auto *z = static_cast<const unsigned char *>(pKey);
  if (h->keyClass == KAVREL_HASH_STRING) {
    for (int i = 0; i < nKey; i++) v = (v << 3) ^ v ^ kavrel3UpperToLower[z[i]];
  } else {
    for (int i = 0; i < nKey; i++) {
      v = (v << 3) ^ v ^
          static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(z[i])));
    }
  }
  return static_cast<int>(v & 0x7fffffff);
}

bool keysEqual(const Hash *h, const void *k1, int n1, const void *k2, int n2) {
  if (n1 != n2) return false;
  if (n1 == 0) return true;
  if (h->keyClass == KAVREL_HASH_STRING) {
    return kavrel3StrNICmp(static_cast<const char *>(k1), static_cast<const char *>(k2), n1) == 0;
  }
  return std::memcmp(k1, k2, static_cast<size_t>(n1)) == 0;
}

Hash::Bucket *bucketFor(const Hash *h, int hashValue) {
  assert(h->bucketCount > 0 && (h->bucketCount & (h->bucketCount - 1)) == 0);
  return &h->buckets[hashValue & (h->bucketCount - 1)];
}

// Links e in front of the bucket's first element, or at the head of the
// table-wide list when the bucket is empty.
void insertElement(Hash *h, Hash::Bucket *b, HashElem *e) {
  HashElem *head = b->chain;
  if (head) {
    e->next = head;
    e->prev = head->prev;
    if (head->prev) {
      head->prev->next = e;
    } else {
      h->first = e;
    }
    head->prev = e;
  } else {
    e->next = h->first;
    if (h->first) h->first->prev = e;
    e->prev = nullptr;
    h->first = e;
  }
  b->count++;
  b->chain = e;
}

// Re-links every element into a new bucket array of newSize entries. A failed
// allocation leaves the table as it was: lookups stay correct, only chains
// grow longer, so that failure is benign while a bucket array exists.
void rehash(Hash *h, int newSize) {
  assert((newSize & (newSize - 1)) == 0);
  const int nByte = newSize * static_cast<int>(sizeof(Hash::Bucket));
  Hash::Bucket *fresh;
  if (h->buckets) {
    BenignMallocScope benign;
    fresh = static_cast<Hash::Bucket *>(kavrel3MallocZero(nByte));
  } else {
    fresh = static_cast<Hash::Bucket *>(kavrel3MallocZero(nByte));
  }
  if (!fresh) return;
  kavrel3_free(h->buckets);
  h->buckets = fresh;
  h->bucketCount = newSize;
  HashElem *e = h->first;
  h->first = nullptr;
  while (e) {
    HashElem *next = e->next;
    insertElement(h, bucketFor(h, hashKey(h, e->key, e->keyLength)), e);
    e = next;
  }
}

HashElem *findElementGivenHash(const Hash *h, const void *pKey, int nKey, int hashValue) {
  if (!h->buckets) return nullptr;
  const Hash::Bucket *b = bucketFor(h, hashValue);
  HashElem *e = b->chain;
  for (int n = b->count; n > 0 && e; n--, e = e->next) {
    if (keysEqual(h, e->key, e->keyLength, pKey, nKey)) return e;
  }
  return nullptr;
}

void removeElementGivenHash(Hash *h, HashElem *e, int hashValue) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    h->first = e->next;
  }
  if (e->next) e->next->prev = e->prev;
  Hash::Bucket *b = bucketFor(h, hashValue);
  if (b->chain == e) b->chain = e->next;
  b->count--;
  if (b->count <= 0) b->chain = nullptr;
  if (h->copyKey) kavrel3_free(e->key);
  kavrel3_free(e);
  h->count--;
  if (h->count <= 0) {
    assert(h->first == nullptr);
    kavrel3HashClear(h);
  }
}

}  // namespace

void kavrel3HashInit(Hash *h, int keyClass, int copyKey) {
  assert(h);
  h->keyClass = static_cast<u8>(keyClass);
  h->copyKey = static_cast<u8>(copyKey != 0);
  h->count = 0;
  h->bucketCount = 0;
  h->first = nullptr;
  h->buckets = nullptr;
}

void kavrel3HashClear(Hash *h) {
  assert(h);
  HashElem *e = h->first;
  h->first = nullptr;
  kavrel3_free(h->buckets);
  h->buckets = nullptr;
  h->bucketCount = 0;
  while (e) {
    HashElem *next = e->next;
    if (h->copyKey) kavrel3_free(e->key);
    kavrel3_free(e);
    e = next;
  }
  h->count = 0;
}

HashElem *kavrel3HashFindElem(const Hash *h, const void *pKey, int nKey) {
  if (!h || !h->buckets || !pKey) return nullptr;
  nKey = keyLength(h, pKey, nKey);
  return findElementGivenHash(h, pKey, nKey, hashKey(h, pKey, nKey));
}

void *kavrel3HashFind(const Hash *h, const void *pKey, int nKey) {
  HashElem *e = kavrel3HashFindElem(h, pKey, nKey);
  return e ? e->data : nullptr;
}

void *kavrel3HashInsert(Hash *h, const void *pKey, int nKey, void *data) {
  assert(h);
  nKey = keyLength(h, pKey, nKey);
  int hashValue = hashKey(h, pKey, nKey);

  if (h->buckets) {
    if (HashElem *e = findElementGivenHash(h, pKey, nKey, hashValue)) {
      void *old = e->data;
      if (data) {
        e->data = data;
        if (!h->copyKey) e->key = const_cast<void *>(pKey);
      } else {
        removeElementGivenHash(h, e, hashValue);
      }
      return old;
    }
  }
  if (!data) return nullptr;

  auto *e = static_cast<HashElem *>(kavrel3_malloc(sizeof(HashElem)));
  if (!e) return data;
  if (h->copyKey && pKey) {
    // One spare byte keeps a copied text key terminated for callers that
    // print it.
    char *copy = static_cast<char *>(kavrel3_malloc(nKey + 1));
    if (!copy) {
      kavrel3_free(e);
      return data;
    }
    std::memcpy(copy, pKey, static_cast<size_t>(nKey));
    copy[nKey] = 0;
    e->key = copy;
  } else {
    e->key = const_cast<void *>(pKey);
  }
  e->keyLength = nKey;
  h->count++;

  if (h->bucketCount == 0) {
    rehash(h, 16);
    if (h->bucketCount == 0) {
      h->count = 0;
      if (h->copyKey) kavrel3_free(e->key);
      kavrel3_free(e);
      return data;
    }
  }
  if (h->count > h->bucketCount) rehash(h, h->bucketCount * 2);

  insertElement(h, bucketFor(h, hashValue), e);
  e->data = data;
  return nullptr;
}
