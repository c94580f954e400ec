// Generic chained hash table: one doubly linked list of all elements grouped
// by bucket, with a power-of-two bucket array indexing into it.
#ifndef KAVREL_UTIL_HASH_H
#define KAVREL_UTIL_HASH_H

#include "util/mem.h"

#define KAVREL_HASH_STRING 3  // text keys, compared without regard to ASCII case
#define KAVREL_HASH_BINARY 4  // any other class: byte-exact keys

struct HashElem {
  HashElem *next;
  HashElem *prev;
  void *data;
  void *key;
  int keyLength;
};

struct Hash {
  u8 keyClass;
  u8 copyKey;
  int count;        // elements in the table
  int bucketCount;  // 0 or a power of two from 16 up
  HashElem *first;
  struct Bucket {
    int count;
    HashElem *chain;
  } * buckets;
};

void kavrel3HashInit(Hash *, int keyClass, int copyKey);
// Inserts, replaces or (data == null) removes. Returns the previous data,
// none for a new key, or data itself when the insert failed for lack of memory.
void *kavrel3HashInsert(Hash *, const void *pKey, int nKey, void *data);
void *kavrel3HashFind(const Hash *, const void *pKey, int nKey);
HashElem *kavrel3HashFindElem(const Hash *, const void *pKey, int nKey);
// Removes every element (freeing copied keys); the data is not freed.
void kavrel3HashClear(Hash *);

inline HashElem *kavrel3HashFirst(const Hash *h) { return h->first; }
inline HashElem *kavrel3HashNext(const HashElem *e) { return e->next; }
inline void *kavrel3HashData(const HashElem *e) { return e->data; }
inline const char *kavrel3HashKey(const HashElem *e) { return static_cast<const char *>(e->key); }

#endif
